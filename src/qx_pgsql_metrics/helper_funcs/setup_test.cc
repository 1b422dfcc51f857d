// The helper functions: set choice by server version, and installation on
// a real PostgreSQL 15.
#include "qx_pgsql_metrics/helper_funcs/setup.h"

#include <string>

#include "gtest/gtest.h"
#include "qx_pgsql_metrics/helper_funcs/dbversion.h"
#include "testbed/pg.h"

namespace qx::helper_funcs {
namespace {

using testbed::PgCluster;

// Runs each server version against both catalogues and compares the chosen key and the size of its
// set. Keys come back in three-part form, so "9.4" is expected as "9.4.0".
TEST(CompatibleFunctions, ChoosesTheHighestKeyNotAboveTheServer) {
  const Catalogue off = OffHostFunctions("pg_stat_statements");
  struct Case {
    std::string server;
    std::string onhost;  // "" when none
    std::string offhost;
    size_t offhost_size;
  };
  // The rows cover a server below the lowest key, servers exactly at a key and servers between two
  // keys. 9.6.0 shows the catalogues parting: on-host has a 9.6 set, while off-host stays at 9.4
  // until 13. 10.4.0 would fail under a comparison as text, where "10.4" sorts before "9.6".
  const Case cases[] = {
      {"8.3.9", "", "", 0},
      {"8.4.0", "8.4.0", "8.4.0", 5},
      {"9.2.1", "9.2.0", "9.2.0", 5},
      {"9.4.0", "9.4.0", "9.4.0", 7},
      {"9.6.0", "9.6.0", "9.4.0", 7},
      {"10.4.0", "9.6.0", "9.4.0", 7},
      {"13.0.0", "9.6.0", "13.0.0", 7},
      {"15.4.0", "9.6.0", "13.0.0", 7},
      {"17.2.0", "9.6.0", "17.0.0", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto v = version::NewGeneric(c.server);
    ASSERT_TRUE(v.ok());
    auto on = getCompatibleFunctions(*v, OnHostFunctions());
    auto of = getCompatibleFunctions(*v, off);
    // An empty on-host key stands for no set in either catalogue. The row ends here, because the
    // checks below read results that do not exist.
    if (c.onhost.empty()) {
      ASSERT_FALSE(on.ok());
      EXPECT_EQ(on.error().message(),
                "no compatible helper functions found for dbVersion: " + c.server);
      EXPECT_FALSE(of.ok());
      continue;
    }
    ASSERT_TRUE(on.ok()) << on.error().message();
    ASSERT_TRUE(of.ok()) << of.error().message();
    EXPECT_EQ(on->key.String(), c.onhost);
    EXPECT_EQ(on->statements.size(), 8u);
    EXPECT_EQ(of->key.String(), c.offhost);
    EXPECT_EQ(of->statements.size(), c.offhost_size);
  }
}

// Guards the column names that differ between server versions: set 13 has the new execution time
// name but still the old block time names, and set 17 has the new names for both.
TEST(CompatibleFunctions, CurrentSetsReadTheRenamedColumns) {
  const Catalogue off = OffHostFunctions("pg_stat_statements");
  auto joined = [&](const std::string& key) {
    std::string all;
    for (const std::string& s : off.at(key)) all += s + "\n";
    return all;
  };
  const std::string v13 = joined("13"), v17 = joined("17");
  EXPECT_NE(v13.find("1000 * total_exec_time"), std::string::npos);
  EXPECT_NE(v13.find("1000 * blk_read_time"), std::string::npos);
  // The leading blank matters: in shared_blk_write_time an underscore stands before blk_, so only
  // the old, unprefixed names would match.
  EXPECT_EQ(v17.find(" blk_"), std::string::npos) << v17;
  EXPECT_NE(v17.find("1000 * SUM(shared_blk_write_time)"), std::string::npos);
  EXPECT_NE(v17.find("1000 * SUM(total_exec_time)"), std::string::npos);
}

// The unparsable key is the only one, so the search must report the parse error and not the
// message for a missing set.
TEST(CompatibleFunctions, BadKeyEndsTheSearch) {
  Catalogue bad = {{"x9", {"CREATE ..."}}};
  auto r = getCompatibleFunctions(version::Must("9.6.0"), bad);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(r.error().message().rfind("invalid version string '", 0), 0u) << r.error().message();
}

// Goes through every statement of every key in both catalogues, not just the sets for one server,
// so a function added without the fixed search_path fails here whatever version it is meant for.
TEST(CompatibleFunctions, StatementsAreHardenedSecurityDefiners) {
  auto v = version::Must("9.6.0");
  for (const Catalogue& c :
       {OnHostFunctions(), OffHostFunctions("\"public\".pg_stat_statements")}) {
    for (const auto& [key, statements] : c) {
      for (const std::string& s : statements) {
        EXPECT_EQ(s.rfind("CREATE OR REPLACE FUNCTION quorlax.", 0), 0u) << s;
        // Starting the searched text at the closing $$ ties these options to the end of the body;
        // the same words inside a body would not do.
        EXPECT_NE(s.find("$$ LANGUAGE sql VOLATILE SECURITY DEFINER SET search_path = "
                         "pg_catalog, pg_temp"),
                  std::string::npos)
            << s;
      }
    }
  }
  auto on = getCompatibleFunctions(v, OnHostFunctions());
  ASSERT_TRUE(on.ok());
  // The first statement of a set is the one that carries its version tag.
  EXPECT_NE(on->statements[0].find("'PG96-20181010'"), std::string::npos);
}

// Covers a blank, a tab and text with neither. "11beta2\tx" is cut to "11beta2", of which the
// lenient parser keeps 11.0.0; "devel" has no number to start from and must fail.
TEST(ServerVersion, CutAtTheFirstBlank) {
  struct Case {
    std::string text, want;
  } cases[] = {{"9.6.3 (Ubuntu 9.6.3-1)", "9.6.3"},
               {"10.4 (Debian)", "10.4.0"},
               {"15.5", "15.5.0"},
               {"11beta2\tx", "11.0.0"}};
  for (const auto& c : cases) {
    auto v = ParseServerVersion(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->String(), c.want);
  }
  EXPECT_FALSE(ParseServerVersion("devel").ok());
}

// A fresh database of the shared cluster, opened as the superuser.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The process id keeps test processes that run side by side apart, the counter the tests
    // within one process: process 4711 makes hf_4711_1, then hf_4711_2.
    name_ = "hf_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    PgCluster& pg = PgCluster::Shared();
    ASSERT_EQ(pg.Psql("CREATE DATABASE " + name_), 0);
    pq::Config cfg;
    cfg.params = {{"host", pg.host()},      {"port", std::to_string(pg.port())},
                  {"user", pg.superuser()}, {"password", pg.password()},
                  {"dbname", name_},        {"sslmode", "disable"}};
    auto db = dbcontrol::DB::Open(cfg);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }
  void TearDown() override {
    // The handle is closed first, because a database with open sessions cannot be dropped; FORCE
    // ends those that remain. The test of db_ and IF EXISTS cover a SetUp that stopped early.
    if (db_) (void)db_.Close();
    PgCluster::Shared().Psql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  // Runs the SQL in this test's own database and strips the trailing newlines, so a single value
  // compares directly. The exit status is not looked at: a failed query shows only as unexpected
  // text.
  std::string Psql(const std::string& sql) {
    std::string out;
    PgCluster::Shared().Psql(sql, &out, name_);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string name_;
  dbcontrol::DB db_;
};

TEST_F(Install, OnHostAndOffHostSetsWorkOnCurrentServers) {
  // The extension has to be there before the install, since the off-host functions cannot be
  // created without its view.
  ASSERT_EQ(Psql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements; SELECT 1"), "1");
  for (int round = 0; round < 2; ++round) {  // a second install replaces the first
    rt::Error err = SetupFunctions(db_, true);
    ASSERT_FALSE(err) << err.message();
  }
  EXPECT_EQ(Psql("SELECT * FROM quorlax.get_func_version()"), "PG96-20181010");
  // Every function runs and gives its declared columns.
  const char* calls[] = {
      "SELECT count(*) >= 0 FROM quorlax.get_processlist()",
      "SELECT count(*) >= 0 FROM quorlax.get_lockmetrics_v2()",
      "SELECT count(*) >= 0 FROM quorlax.get_blockers(ARRAY[1,2])",
      "SELECT count(*) > 0 FROM quorlax.get_dbsizes()",
      "SELECT count(*) >= 0 FROM quorlax.get_schemasizes()",
      "SELECT count(*) >= 0 FROM quorlax.get_tablesizes()",
      "SELECT count(*) >= 0 FROM quorlax.get_indexsizes()",
      "SELECT count(*) >= 0 FROM quorlax.get_stat_query('x')",
      "SELECT count(*) >= 0 FROM quorlax.get_stat_query_pk(1, 2, 3)",
      "SELECT count(*) = 0 FROM quorlax.get_stat_queries('{x}')",
      "SELECT count(*) = 0 FROM quorlax.get_stat_queries_pk('{1,2,3}')",
      "SELECT count(*) > 0 FROM quorlax.get_stat_statements_pk()",
      "SELECT count(*) > 0 FROM quorlax.get_stat_statements_grouped()",
      "SELECT count(*) >= 0 FROM quorlax.get_stat_activity()",
  };
  // A true result prints as "t". Counts tested with >= 0 hold for any number of rows, so those
  // calls only prove that the function runs; > 0 also asks for rows, and = 0 for none with made-up
  // keys.
  for (const char* sql : calls) EXPECT_EQ(Psql(sql), "t") << sql;
  // Only the owner (and later the monitoring role) may call them.
  EXPECT_EQ(Psql("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                 "WHERE n.nspname = 'quorlax' AND has_function_privilege('public', p.oid, "
                 "'EXECUTE')"),
            "0");
  // Eight on-host functions and seven from off-host set 13, which a version 15 server takes. Still
  // 15 after two rounds, so the second install replaced functions and added no overloads.
  EXPECT_EQ(Psql("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                 "WHERE n.nspname = 'quorlax'"),
            "15");
}

// The names are sorted inside string_agg, so the expected text does not depend on the order in
// which pg_proc returns its rows.
TEST_F(Install, OnHostOnlyWithoutTheRemoteFlag) {
  rt::Error err = SetupFunctions(db_, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Psql("SELECT string_agg(proname, ',' ORDER BY proname) FROM pg_proc p "
                 "JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'quorlax'"),
            "get_blockers,get_dbsizes,get_func_version,get_indexsizes,get_lockmetrics_v2,"
            "get_processlist,get_schemasizes,get_tablesizes");
}

TEST_F(Install, FailedSetLeavesNoFunctionButTheSchema) {
  // Off-host bodies need the view: without the extension in this database
  // the transaction fails part-way and rolls back.
  Psql("DROP EXTENSION IF EXISTS pg_stat_statements");
  rt::Error err = SetupFunctions(db_, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("error creating helper function in SetupFunctions: pq: ", 0), 0u)
      << err.message();
  // The schema stays because it is made before the transaction begins. The eight on-host functions
  // had already been created inside it when the off-host part failed, so the count of 0 below
  // shows that the rollback took them too.
  EXPECT_EQ(Psql("SELECT count(*) FROM pg_namespace WHERE nspname = 'quorlax'"), "1");
  EXPECT_EQ(Psql("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                 "WHERE n.nspname = 'quorlax'"),
            "0");
}

TEST_F(Install, RefusesASchemaOwnedBySomeoneElse) {
  // Roles belong to the whole cluster, not to one database, so the name is built from the test's
  // unique database name.
  const std::string role = name_ + "_owner";
  Psql("CREATE ROLE " + role + "; CREATE SCHEMA quorlax AUTHORIZATION " + role);
  rt::Error err = SetupFunctions(db_, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "error creating quorlax schema in SetupFunctions: schema quorlax is owned by role \"" +
                role + "\", not by the installing role \"postgres\"");
  // The owner is checked before the transaction starts, so no function statement has run.
  EXPECT_EQ(Psql("SELECT count(*) FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                 "WHERE n.nspname = 'quorlax'"),
            "0");
  // The schema goes first, as a role that still owns something cannot be dropped; the role would
  // otherwise outlive the test's database.
  Psql("DROP SCHEMA quorlax; DROP ROLE " + role);
}

}  // namespace
}  // namespace qx::helper_funcs
