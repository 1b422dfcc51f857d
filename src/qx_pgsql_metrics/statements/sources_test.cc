// Statement sources on the test bed's PostgreSQL 15: direct reads, the
// helper functions, older servers' column sets (views in a schema ahead of
// pg_catalog, with the version injected) and the function probe.
#include "qx_pgsql_metrics/statements/sources.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/helper_funcs/setup.h"
#include "qx_pgsql_metrics/statements/probe.h"

namespace qx::statements {
namespace {

using testutil::Pg;

// The printed names are part of the log format: later tests look for them inside captured lines.
TEST(StatementType, Texts) {
  EXPECT_EQ(kStatementsByPK.String(), "statements by PK");
  EXPECT_EQ(kGroupedStatementsByMD5.String(), "grouped statements by MD5");
  EXPECT_EQ(kActivity.String(), "activity");
  EXPECT_EQ(kStatementTextsByMD5.String(), "statement texts by MD5");
  // 8 is one past the last named type, so it takes the numbered fallback instead of a name.
  EXPECT_EQ(statementType{8}.String(), "statement type 8");
  // %q prints the type through its text and adds the quotes; the "using query for" lines checked
  // further down have this form.
  EXPECT_EQ(rt::Sprintf("%q", kStatementTextByPK), "\"statement text by PK\"");
  // The placeholders are built from a count: none gives an empty list, as in get_stat_activity(),
  // and three give the list seen in get_stat_query_pk($1,$2,$3).
  EXPECT_EQ(paramString(0), "");
  EXPECT_EQ(paramString(1), "$1");
  EXPECT_EQ(paramString(3), "$1,$2,$3");
}

// A fresh database with pg_stat_statements per test, logs captured.
class Sources : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart and the counter keeps the tests of one
  // process apart, so no two share a database or its statement views.
  void SetUp() override {
    static int n = 0;
    name_ = "src_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    testutil::FreshDatabase(name_);
    Psql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    // Roles belong to the whole server and outlive the per-test database. The flag saves repeating
    // the block within a process, and the NOT EXISTS tests cover a server where an earlier process
    // already made them.
    static bool roles = false;
    if (!roles) {
      // A monitoring login with pg_monitor, and the agent's own role without it.
      testutil::Psql(
          "DO $$ BEGIN "
          "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qx_mon') THEN "
          "CREATE ROLE qx_mon LOGIN PASSWORD 'mon' IN ROLE pg_monitor; END IF; "
          "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quorlax') THEN "
          "CREATE ROLE quorlax LOGIN PASSWORD 'qx'; END IF; END $$");
      roles = true;
    }
    // Capture starts after the set-up, so the line counts in the tests begin from an empty log.
    lines_ = testutil::LogLines::Install(4);
  }
  // FORCE ends sessions still connected to the database; without it a handle left open would make
  // the drop fail.
  void TearDown() override { testutil::Psql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

  // Runs SQL in this test's own database. Trailing newlines are cut so that a single value can be
  // compared directly or spliced into a key list.
  std::string Psql(const std::string& sql) {
    std::string out = testutil::Psql(sql, name_);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Opens a handle on the test's database; an empty password stands for the server's own. A
  // non-empty search_path goes in with the connection settings, which is how the views of an older
  // server come to hide the real ones.
  dbcontrol::DB Open(const std::string& user = "postgres", const std::string& password = "",
                     const std::string& search_path = "") {
    pq::Config c;
    c.params = {{"host", Pg().host()}, {"port", std::to_string(Pg().port())},
                {"user", user},        {"password", password.empty() ? Pg().password() : password},
                {"dbname", name_},     {"sslmode", "disable"}};
    if (!search_path.empty()) c.runtime = {{"search_path", search_path}};
    dbcontrol::SetConcurrency(1);
    auto db = dbcontrol::DB::Open(c);
    EXPECT_TRUE(db.ok()) << db.error().message();
    // EXPECT only records the failure and goes on, so a failed open still has to return something:
    // a default handle.
    return db.ok() ? std::move(db).value() : dbcontrol::DB();
  }
  // Result columns of `text` run with the arguments its type needs.
  static size_t Width(dbcontrol::DB& db, statementType t, const std::string& text) {
    // The lambda lets one Result be initialized from calls with different argument counts. Zeros,
    // "0" and the empty array "{}" satisfy the placeholders without naming a real statement, since
    // only the shape of the result matters here.
    rt::Result<dbcontrol::Rows> rows = [&] {
      switch (t) {
        case 3:
          return db.Query(text, 0, 0, 0);
        case 4:
          return db.Query(text, "0");
        case 6:
        case 7:
          return db.Query(text, "{}");
        default:
          return db.Query(text);
      }
    }();
    EXPECT_TRUE(rows.ok()) << t.String() << ": " << rows.error().message();
    // Zero is no valid width, so the caller's comparison fails as well as the check above.
    if (!rows.ok()) return 0;
    // The columns are described even when no row comes back, so a text read that matches nothing
    // still has its width.
    size_t n = rows->Columns().size();
    (void)rows->Close();
    return n;
  }

  std::string name_;
  testutil::RestoreStderr restore_;
  std::shared_ptr<testutil::LogLines> lines_;
};

// Walks the direct reads on a database with no helper schema, first for the choice and shape of
// each text, then for the cache.
TEST_F(Sources, CurrentServerWithoutHelpersResolvesEveryType) {
  dbcontrol::DB db = Open("qx_mon", "mon");
  Resolver r;
  struct Case {
    statementType t;
    std::string version;  // "name/marker" of the chosen variant
    size_t width;
  };
  // The marker column decides, not the server's number: on this version 15 server the counter
  // reads take variant 13 because total_exec_time exists, while the text reads need nothing newer
  // than queryid and so settle on 9.4.
  const Case cases[] = {
      {kStatementsByPK, "13/total_exec_time", 18},
      {kStatementsByMD5, "13/total_exec_time", 18},
      {kGroupedStatementsByMD5, "13/total_exec_time", 18},
      {kStatementTextByPK, "9.4/queryid", 1},
      {kStatementTextByMD5, "9.4/queryid", 1},
      {kActivity, "*/state_change", 10},
      {kStatementTextsByPK, "9.4/queryid", 2},
      {kStatementTextsByMD5, "9.4/queryid", 2},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.String());
    auto text = r.Query(db, c.t);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_TRUE(lines_->Has(rt::Sprintf("using query for %q, version [%s]", c.t, c.version)));
    // The placeholder must be filled in before a text is handed out, as the server could not parse
    // the braces. Here it becomes 1000, which turns milliseconds into microseconds.
    EXPECT_EQ(text->find("{TT_MULT}"), std::string::npos);
    EXPECT_EQ(Width(db, c.t, *text), c.width);
    texts.push_back(*text);
  }
  // Eight types were resolved, but the version is logged once, because the multiplier derived from
  // it is cached.
  EXPECT_EQ(lines_->Count("PostgreSQL version 15."), 1);
  EXPECT_EQ(lines_->Count("skipping"), 0);
  // The argument false leaves out the query texts, which a read keyed by ids does not need. The
  // NOT NULL tests matter because one null part would make the whole concatenated key null.
  EXPECT_EQ(
      texts[0],
      "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || queryid::varchar(20), "
      "calls, 1000 * total_exec_time, rows, shared_blks_hit, shared_blks_read, "
      "shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, "
      "local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, "
      "1000 * blk_read_time, 1000 * blk_write_time, dbid, userid FROM "
      "pg_stat_statements(false) WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid "
      "IS NOT NULL");
  // 34 is the length of the expected tail, trailing space included. Grouping by dbid and userid
  // too means that one MD5 can give several rows, one for each database and user that ran the
  // text.
  EXPECT_EQ(texts[2].substr(texts[2].size() - 34), "GROUP BY MD5(query), dbid, userid ");
  EXPECT_NE(texts[2].find("1000 * SUM(total_exec_time)"), std::string::npos);
  // The key is built in a subselect because a WHERE clause cannot refer to an output name of its
  // own SELECT; outside, it is the plain column k.
  EXPECT_EQ(
      texts[6],
      "SELECT k, query FROM (SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || "
      "queryid::varchar(20) AS k, query FROM pg_stat_statements(true)) s WHERE k IN (SELECT "
      "unnest($1::text[]))");

  // Resolved once: later calls need no server at all.
  (void)db.Close();
  // With the log emptied and the handle closed, the equal texts and the empty log below can only
  // come from the cache.
  lines_->Clear();
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto text = r.Query(db, cases[i].t);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, texts[i]);
  }
  EXPECT_TRUE(lines_->Lines().empty());
}

// Covers the installed helper set in three steps: which types use a helper, what the agent's role
// can read through the batch helpers, and what happens once one batch helper is missing.
TEST_F(Sources, OffHostHelpersAndTheirGuards) {
  dbcontrol::DB admin = Open();
  // An error tests as true, so ASSERT_FALSE means that the helpers were installed.
  ASSERT_FALSE(helper_funcs::SetupFunctions(admin, true));
  Resolver r;
  // A lambda that returns a value cannot use ASSERT, so a failed resolution is recorded and gives
  // an empty text, which then fails the caller's comparison too.
  auto text = [&](statementType t) {
    auto q = r.Query(admin, t);
    EXPECT_TRUE(q.ok()) << t.String() << ": " << q.error().message();
    return q.ok() ? *q : "";
  };
  EXPECT_EQ(text(kStatementsByPK), "select * from quorlax.get_stat_statements_pk()");
  // The 9.4 and later sets have no get_stat_statements.
  EXPECT_EQ(text(kStatementsByMD5).rfind("SELECT MD5(query), calls, 1000 * total_exec_time", 0),
            0u);
  EXPECT_TRUE(lines_->Has("using query for \"statements by MD5\", version [13/total_exec_time]"));
  EXPECT_EQ(text(kGroupedStatementsByMD5), "select * from quorlax.get_stat_statements_grouped()");
  EXPECT_EQ(text(kStatementTextByPK), "select * from quorlax.get_stat_query_pk($1,$2,$3)");
  EXPECT_EQ(text(kStatementTextByMD5), "select * from quorlax.get_stat_query($1)");
  EXPECT_EQ(text(kActivity), "select * from quorlax.get_stat_activity()");
  EXPECT_EQ(text(kStatementTextsByPK), "select * from quorlax.get_stat_queries_pk($1)");
  EXPECT_EQ(text(kStatementTextsByMD5), "select * from quorlax.get_stat_queries($1)");
  EXPECT_TRUE(lines_->Has("using user function for \"statement texts by PK\""));
  // A width mismatch does not stop a helper from being used, so the text comparisons above would
  // not reveal one; the log has to be checked as well.
  EXPECT_EQ(lines_->Count("Expected args+res width"), 0);

  // The agent's role, without pg_read_all_stats, reads others' texts
  // through the batch helpers; an unknown key gives no row.
  Psql(
      "GRANT USAGE ON SCHEMA quorlax TO quorlax; "
      "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA quorlax TO quorlax");
  // The statements hold no literal constants, because pg_stat_statements replaces those with
  // placeholders and neither the text nor its MD5 would match. Distinct aliases make them easy to
  // find, and the list is in sorted order for the comparison below.
  const std::vector<std::string> known = {"SELECT current_database() AS qx_known_a",
                                          "SELECT current_user AS qx_known_b",
                                          "SELECT version() AS qx_known_c"};
  for (const std::string& q : known) Psql(q);
  // Each batch opens with a key that belongs to no statement, so four keys go in and three rows
  // must come out.
  std::string pk = "{\"0,0,0\"", md5 = "{00000000000000000000000000000000";
  for (const std::string& q : known) {
    pk += ",\"" +
          Psql(
              "SELECT userid || ',' || dbid || ',' || queryid FROM pg_stat_statements "
              "WHERE query = '" +
              q + "'") +
          "\"";
    md5 += "," + Psql("SELECT md5('" + q + "')");
  }
  pk += "}";
  md5 += "}";
  dbcontrol::DB agent = Open("quorlax", "qx");
  const std::vector<std::pair<statementType, std::string>> batches = {{kStatementTextsByPK, pk},
                                                                      {kStatementTextsByMD5, md5}};
  for (const auto& [t, keys] : batches) {
    // The text is resolved over the admin handle and run over the agent's, which was granted no
    // more than use of the schema and its functions.
    auto rows = agent.Query(text(t), keys);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> got;
    while (rows->Next()) {
      std::string key, q;
      ASSERT_FALSE(rows->Scan(key, q));
      // The returned key must be spelled exactly as it was asked for, otherwise a caller could not
      // match a row to its request.
      EXPECT_NE(keys.find(key), std::string::npos) << key;
      got.push_back(q);
    }
    // The query promises no row order, so the texts are sorted before they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, known) << t.String();
  }
  // The agent's role may not read the view's texts directly.
  EXPECT_EQ(Psql("SET ROLE quorlax; SELECT count(*) FROM pg_stat_statements "
                 "WHERE query LIKE '%qx_known_%'"),
            "0");

  // An older set keeps its per-key text reads.
  Psql("DROP FUNCTION quorlax.get_stat_queries_pk(text[])");
  // The first Resolver has already cached the helper's text and would go on returning it, so
  // seeing the dropped function takes a new one.
  Resolver older;
  lines_->Clear();
  // The batch helper is gone but get_stat_query_pk remains. Its presence rules out the direct
  // read, so the type ends as unsupported even though the admin could have run that read.
  auto q6 = older.Query(admin, kStatementTextsByPK);
  ASSERT_FALSE(q6.ok());
  EXPECT_EQ(q6.error(), ErrVersionNotSupported());
  EXPECT_EQ(q6.error().message(), "database version not supported");
  EXPECT_TRUE(lines_->Has(
      "\"get_stat_query_pk\" exists, avoiding direct query for \"statement texts by PK\". You "
      "may want to update your user functions."));
  // Unsupported is cached too.
  (void)admin.Close();
  // The handle is closed, so an answer of "not supported" instead of a connection error shows that
  // no query was sent.
  EXPECT_EQ(older.Query(admin, kStatementTextsByPK).error(), ErrVersionNotSupported());
}

// Builds a helper schema by hand to show how far a helper may stray from what is expected: absent,
// too narrow, or failing when run.
TEST_F(Sources, HelperQuirksAndTheByPKGuard) {
  Psql(
      "CREATE SCHEMA quorlax; "
      // The older helper set: get_stat_statements, no get_stat_statements_pk.
      "CREATE FUNCTION quorlax.get_stat_statements() RETURNS SETOF bigint AS "
      "'SELECT 1::bigint' LANGUAGE sql; "
      // Too few columns for its width: still used, as its test runs.
      "CREATE FUNCTION quorlax.get_stat_activity() RETURNS TABLE(a int) AS "
      "'SELECT 1' LANGUAGE sql; "
      // A helper that cannot run: the direct reads are tried.
      "CREATE FUNCTION quorlax.get_stat_statements_grouped() RETURNS SETOF bigint AS "
      "$$ BEGIN RAISE EXCEPTION 'helper broken'; END $$ LANGUAGE plpgsql");
  dbcontrol::DB db = Open();
  Resolver r;
  // get_stat_statements gives no by-PK rows, yet its presence is enough to stop the direct by-PK
  // read, which leaves type 0 without a text.
  EXPECT_EQ(r.Query(db, kStatementsByPK).error(), ErrVersionNotSupported());
  EXPECT_TRUE(lines_->Has(
      "\"get_stat_statements\" exists, avoiding direct query for \"statements by PK\". You may "
      "want to update your user functions."));
  // The helper returns one bigint where the direct read gives 18 columns, and is still chosen
  // because its test call succeeds.
  EXPECT_EQ(*r.Query(db, kStatementsByMD5), "select * from quorlax.get_stat_statements()");
  EXPECT_EQ(*r.Query(db, kActivity), "select * from quorlax.get_stat_activity()");
  // The width counts the names in the function's argument list, inputs and result columns
  // together. '{a}' has one name, against the ten columns of an activity row.
  EXPECT_TRUE(
      lines_->Has("Expected args+res width 10 for function get_stat_activity but it's 1 ('{a}')"));
  // The helper exists but raises an error in its test call. Unlike a helper that is merely old,
  // this does not block the direct read, and the newest variant is taken.
  auto grouped = r.Query(db, kGroupedStatementsByMD5);
  ASSERT_TRUE(grouped.ok()) << grouped.error().message();
  EXPECT_NE(grouped->find("SUM(total_exec_time)"), std::string::npos);
  EXPECT_TRUE(lines_->Has("error testing function get_stat_statements_grouped: pq: helper broken"));
  // Three messages were checked above but the log holds one warning, so the others must stay at a
  // different level.
  EXPECT_EQ(lines_->Count("[WARN]"), 1);
}

TEST_F(Sources, ProbeLooksInTheGivenSchemaOnly) {
  // Another tool's function of the helper's name elsewhere is not ours.
  Psql(
      "CREATE FUNCTION public.get_stat_statements() RETURNS bigint AS 'SELECT 1::bigint' "
      "LANGUAGE sql");
  dbcontrol::DB db = Open();
  // The same name is looked up twice with only the schema changed, so the schema alone accounts
  // for the different answers.
  EXPECT_TRUE(ProbePgProc(db, "public", "get_stat_statements").found);
  EXPECT_FALSE(ProbePgProc(db, kHelperSchema, "get_stat_statements").found);
  // This function has no arguments and no named results, so its name list is null in the catalog.
  // That must read as found with no list, not as missing.
  PgProc lsn = ProbePgProc(db, "pg_catalog", "pg_last_wal_receive_lsn");
  EXPECT_TRUE(lsn.found);
  EXPECT_FALSE(lsn.proargnames.has_value());
  // CREATE EXTENSION put the function in public, so the lookup in pg_catalog must miss it and the
  // next one must find it.
  EXPECT_EQ(ProbePgProc(db, "pg_catalog", "pg_stat_statements").found, false);
  // The list begins with the input argument showtext and goes on with the result columns, which is
  // why widths are compared as arguments plus results.
  EXPECT_EQ(*ProbePgProc(db, "public", "pg_stat_statements").proargnames,
            "{showtext,userid,dbid,toplevel,queryid,query,plans,total_plan_time,min_plan_time,"
            "max_plan_time,mean_plan_time,stddev_plan_time,calls,total_exec_time,min_exec_time,"
            "max_exec_time,mean_exec_time,stddev_exec_time,rows,shared_blks_hit,shared_blks_read,"
            "shared_blks_dirtied,shared_blks_written,local_blks_hit,local_blks_read,"
            "local_blks_dirtied,local_blks_written,temp_blks_read,temp_blks_written,"
            "blk_read_time,blk_write_time,temp_blk_read_time,temp_blk_write_time,wal_records,"
            "wal_fpi,wal_bytes,jit_functions,jit_generation_time,jit_inlining_count,"
            "jit_inlining_time,jit_optimization_count,jit_optimization_time,jit_emission_count,"
            "jit_emission_time}");
  // Both names contain quotes. Pasted into the query, the first would turn the condition into one
  // that is true for every function and be reported as found; as plain data it matches nothing.
  for (const char* name : {"x' OR '1'='1", "get_stat_statements'; SELECT 1; --"}) {
    EXPECT_FALSE(ProbePgProc(db, "public", name).found) << name;
  }
  EXPECT_EQ(lines_->Count("[WARN]"), 0);
  EXPECT_TRUE(lines_->Has("function x' OR '1'='1 not found"));

  // The function in public neither serves as the helper nor blocks the direct read, unlike the one
  // of the same name in the helper schema in the test before.
  Resolver r;
  auto q = r.Query(db, kStatementsByPK);
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_NE(q->find("pg_stat_statements(false)"), std::string::npos);
}

TEST_F(Sources, ColumnDiscoveryGivesUpAfterElevenTries) {
  dbcontrol::DB db = Open();
  // A pause of 1 ms keeps the test short: at the Resolver's default of ten seconds, the ten pauses
  // between eleven tries would take 100 seconds. Giving up yields an empty set, in which no marker
  // column is found.
  EXPECT_TRUE(getTableColumns(db, "no_such_view", std::chrono::milliseconds(1)).empty());
  // The first ten failures are logged as information and the eleventh as a single warning, so a
  // passing fault leaves no warning behind.
  EXPECT_EQ(lines_->Count("[INFO] pid["), 10);
  EXPECT_EQ(lines_->Count("Error trying to fetch no_such_view columns: pq: relation "
                          "\"no_such_view\" does not exist"),
            10);
  EXPECT_EQ(lines_->Count("[WARN] pid["), 1);
  EXPECT_TRUE(lines_->Has("Fatal error fetching no_such_view columns: pq: relation"));
  std::set<std::string> cols = getTableColumns(db, "pg_stat_activity");
  EXPECT_TRUE(cols.contains("state_change"));
  EXPECT_TRUE(cols.contains("query"));
}

// Views and functions standing for an older server's, ahead of pg_catalog.
TEST_F(Sources, OlderServersColumnSets) {
  // This view has no queryid, no dirtied counts and no block times, and its total_time is in
  // seconds as on old servers, hence the division: 2500 ms is shown as 2.5. The activity view has
  // procpid and current_query and lacks state_change.
  Psql(
      "CREATE SCHEMA old91; "
      "CREATE VIEW old91.pg_stat_statements AS SELECT userid, dbid, query, calls, "
      "total_exec_time / 1000 AS total_time, rows, shared_blks_hit, shared_blks_read, "
      "shared_blks_written, local_blks_hit, local_blks_read, local_blks_written, temp_blks_read, "
      "temp_blks_written FROM public.pg_stat_statements; "
      "CREATE VIEW old91.pg_stat_activity AS SELECT datid, datname, pid AS procpid, usesysid, "
      "usename, application_name, client_addr, client_hostname, client_port, backend_start, "
      "xact_start, query_start, false AS waiting, query AS current_query "
      "FROM pg_catalog.pg_stat_activity; "
      "GRANT USAGE ON SCHEMA old91 TO PUBLIC; GRANT SELECT ON ALL TABLES IN SCHEMA old91 TO "
      "PUBLIC");
  // Here total_time stays in milliseconds and queryid exists, but the "exec" column names do not.
  // The function accepts false and raises an error for true, so counter reads work while reads of
  // texts fail.
  Psql(
      "CREATE SCHEMA old12; "
      "CREATE VIEW old12.pg_stat_statements AS SELECT userid, dbid, queryid, query, calls, "
      "total_exec_time AS total_time, min_exec_time AS min_time, max_exec_time AS max_time, "
      "mean_exec_time AS mean_time, stddev_exec_time AS stddev_time, rows, shared_blks_hit, "
      "shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, "
      "local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, "
      "temp_blks_written, blk_read_time, blk_write_time FROM public.pg_stat_statements; "
      // Texts cannot be had here: the by-PK text read fails its test run.
      "CREATE FUNCTION old12.pg_stat_statements(showtext boolean) "
      "RETURNS SETOF old12.pg_stat_statements AS $$ BEGIN "
      "IF showtext THEN RAISE EXCEPTION 'texts are off'; END IF; "
      "RETURN QUERY SELECT * FROM old12.pg_stat_statements; END $$ LANGUAGE plpgsql; "
      "GRANT USAGE ON SCHEMA old12 TO PUBLIC; GRANT SELECT ON ALL TABLES IN SCHEMA old12 TO "
      "PUBLIC");

  {
    // pg_catalog is searched first unless the path names it, so it is listed second to let the old
    // views win. Leaving out public hides the extension's real view.
    dbcontrol::DB db = Open("qx_mon", "mon", "old91, pg_catalog");
    int reads = 0;
    Resolver r({.server_version = [&](dbcontrol::DB&) -> rt::Result<version::Version> {
      // The first read fails: nothing is decided, the next call reads again.
      if (++reads == 1) return rt::Error::New("version read failed");
      return version::Must("9.1.24");
    }});
    // The failure must reach the caller as it is and not be cached as "not supported", or the next
    // call could not succeed.
    EXPECT_EQ(r.Query(db, kStatementsByMD5).error().message(), "version read failed");
    auto q = r.Query(db, kStatementsByMD5);
    ASSERT_TRUE(q.ok()) << q.error().message();
    // Columns this server lacks are filled with 0 so that every later column keeps its place among
    // the 18. The multiplier is 1000000 because total_time is in seconds: 2.5 becomes 2500000
    // microseconds.
    EXPECT_EQ(*q,
              "SELECT MD5(query), calls, 1000000 * total_time, rows, shared_blks_hit, "
              "shared_blks_read, 0, shared_blks_written, local_blks_hit, local_blks_read, 0, "
              "local_blks_written, temp_blks_read, temp_blks_written, 0, 0, dbid, userid FROM "
              "pg_stat_statements WHERE query IS NOT NULL");
    EXPECT_EQ(Width(db, kStatementsByMD5, *q), 18u);
    EXPECT_TRUE(lines_->Has("PostgreSQL version 9.1.24"));
    EXPECT_TRUE(lines_->Has("version [9.0/temp_blks_written]"));
    // Neither type has a variant for this server: without queryid there is no by-PK key, and
    // without state_change no activity read.
    EXPECT_EQ(r.Query(db, kStatementsByPK).error(), ErrVersionNotSupported());
    EXPECT_EQ(r.Query(db, kActivity).error(), ErrVersionNotSupported());
    auto grouped = r.Query(db, kGroupedStatementsByMD5);
    ASSERT_TRUE(grouped.ok());
    EXPECT_NE(grouped->find("1000000 * SUM(total_time), SUM(rows), SUM(shared_blks_hit), "
                            "SUM(shared_blks_read), 0,"),
              std::string::npos);
    // The newer variant of this read is marked by queryid, so an older one without it has to be
    // chosen here.
    auto by_md5 = r.Query(db, kStatementTextsByMD5);
    ASSERT_TRUE(by_md5.ok());
    EXPECT_EQ(by_md5->find("queryid"), std::string::npos);
    // One read failed and one succeeded. The types resolved after that relied on the cached
    // multiplier and did not ask for the version again.
    EXPECT_EQ(reads, 2);
  }
  {
    lines_->Clear();
    dbcontrol::DB db = Open("qx_mon", "mon", "old12, pg_catalog");
    // The text carries a packager's suffix and only two number parts; it must parse to 10.4.0, as
    // the log line below shows.
    Resolver r({.server_version = [](dbcontrol::DB&) {
      return helper_funcs::ParseServerVersion("10.4 (Debian 10.4-2)");
    }});
    // total_exec_time is absent, so variant 13 is passed over and the queryid marker selects 9.4
    // for all three counter reads.
    for (statementType t : {kStatementsByPK, kStatementsByMD5, kGroupedStatementsByMD5}) {
      auto q = r.Query(db, t);
      ASSERT_TRUE(q.ok()) << t.String() << ": " << q.error().message();
      EXPECT_TRUE(lines_->Has(rt::Sprintf("using query for %q, version [9.4/queryid]", t)));
      // The multiplier follows the version: 1000 here, where total_time is already in
      // milliseconds, against 1000000 for 9.1.
      EXPECT_NE(q->find("1000 * "), std::string::npos);
      EXPECT_EQ(q->find("exec"), std::string::npos) << *q;
      EXPECT_EQ(Width(db, t, *q), 18u);
    }
    EXPECT_TRUE(lines_->Has("PostgreSQL version 10.4.0"));
    // The marker column exists, so the variant is tried, but its test run asks for texts and the
    // function raises an error. A marker alone is not enough, and with no other variant that works
    // the type is unsupported.
    EXPECT_EQ(r.Query(db, kStatementTextByPK).error(), ErrVersionNotSupported());
    EXPECT_TRUE(
        lines_->Has("skipping \"statement text by PK\" query [9.4/queryid]: pq: texts are off"));
  }
}

}  // namespace
}  // namespace qx::statements
