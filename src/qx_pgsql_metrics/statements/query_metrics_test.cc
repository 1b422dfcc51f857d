// The statement-metrics collector and its identifier providers on the test
// bed's PostgreSQL 15.
#include "qx_pgsql_metrics/statements/query_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "dbcontrol/pq/error.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/statements/idprovider.h"

namespace qx::statements {
namespace {

using testutil::Psql;

// Drops the line end that psql prints after a value, so that results can be compared or joined
// into keys.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The query id of a stored text, as the agent names it.
std::string QueryID(const std::string& stored) {
  // The digest works in place, so it gets a copy and the caller's text stays whole.
  std::string buf = stored;
  auto d = pgsql::Digest(buf);
  // Sixteen hex digits with leading zeros, the form in which ids appear in metric names.
  return rt::Sprintf("%016x",
                     ident::IDFromBytes(std::span<const uint8_t>(
                         reinterpret_cast<const uint8_t*>(d.digest.data()), d.digest.size())));
}

// "SELECT 1, 1 AS alias" (with `constant` "1"), or as the server stores it
// ("SELECT $1, $2 AS alias").
std::string Constants(int n, const std::string& alias, const std::string& constant = "") {
  std::string out = "SELECT ";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ", ";
    out += constant.empty() ? "$" + std::to_string(i) : constant;
  }
  // The alias belongs to the last column only; the ones before it stay unnamed.
  return out + " AS " + alias;
}

// Calls of the agent's batch text statement so far.
int64_t BatchTextCalls() {
  // The count runs on across tests, so callers compare two readings and don't rely on the value
  // itself. coalesce gives 0 when no such statement has run yet.
  std::string n =
      Trim(Psql("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements "
                "WHERE query LIKE '%unnest($1::text[])%' AND query NOT LIKE '%pg_stat_statements "
                "WHERE query LIKE%'"));
  return std::stoll(n);
}

// Gives the tests a new database and two login roles. Roles belong to the whole server and outlive
// the database, so they are created only if missing, which lets the suite run again on the same
// server.
class QueryMetrics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::FreshDatabase("qxbardb");
    Psql(
        "DO $$ BEGIN "
        "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'baruser') THEN "
        "CREATE ROLE baruser LOGIN PASSWORD 'bar'; END IF; "
        "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'Bar User') THEN "
        "CREATE ROLE \"Bar User\" LOGIN PASSWORD 'bar'; END IF; END $$");
  }

  // A separate handle for each user, because the collector changes session settings on the one it
  // gets. It connects to "postgres" while the tests' statements run in "qxbardb";
  // pg_stat_statements shows all databases from either.
  std::shared_ptr<dbcontrol::DB> Own() {
    return std::make_shared<dbcontrol::DB>(testutil::OpenDB("postgres"));
  }
};

// Covers the query provider in two parts: first that lookups started together share statements and
// fail one by one, then that the slot limit drops the statement first seen earliest.
TEST_F(QueryMetrics, QueryIDsAreLookedUpInBatchesAndBoundedBySlots) {
  // Column aliases do not make statements apart: the constants do.
  Psql(Constants(1, "qx_prov_a", "1") + "; " + Constants(2, "qx_prov_b", "1") + "; " +
           Constants(3, "qx_prov_c", "1"),
       "qxbardb");
  // Builds the "userid,dbid,queryid" key from the server's own row, the form that the provider
  // expects when its primary-key argument is true.
  auto key = [](int n, const std::string& alias) {
    return Trim(
        Psql("SELECT userid || ',' || dbid || ',' || queryid FROM pg_stat_statements "
             "WHERE query = '" +
             Constants(n, alias) + "'"));
  };
  const std::string a = key(1, "qx_prov_a"), b = key(2, "qx_prov_b"), c = key(3, "qx_prov_c");
  ASSERT_FALSE(a.empty());

  // The callback and the test both touch the list, so both take this lock.
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> notified;
  auto db = Own();
  // Two slots, yet four different keys are asked for at once: the nodes held by the test have to
  // be answered even so.
  auto made = newQueryIDProvider(db, 2, true, [&](uint64_t id, const std::string& digest) {
    std::lock_guard<std::mutex> l(mu);
    notified.emplace_back(id, digest);
  });
  ASSERT_TRUE(made.ok()) << made.error().message();
  queryIDProvider& p = **made;

  const int64_t before = BatchTextCalls();
  // Every lookup is started before any answer is awaited.
  auto na = p.IdAndVerb(a);
  auto na2 = p.IdAndVerb(a);
  auto nb = p.IdAndVerb(b);
  // The middle part is no number, so this key fails by itself; a and b in the same round must
  // still get their ids.
  auto bad = p.IdAndVerb("10,abc,3");
  // Well formed, but no statement has this id, so the error is ErrNotFound and not a syntax error.
  auto unknown = p.IdAndVerb("10,16384,-4242");
  EXPECT_EQ(na, na2);  // two waiters, one node
  for (auto& n : {na, nb, bad, unknown}) n->Wait();
  EXPECT_EQ(na->id, QueryID(Constants(1, "qx_prov_a")));
  EXPECT_EQ(na->verb, "select");
  EXPECT_FALSE(na->err) << na->err.message();
  EXPECT_EQ(nb->id, QueryID(Constants(2, "qx_prov_b"))) << nb->err.message();
  EXPECT_NE(bad->err.message().find("invalid syntax"), std::string::npos) << bad->err.message();
  EXPECT_EQ(unknown->err, ErrNotFound());
  // At most two statements for the four keys: the first request may be
  // taken alone before the others are queued.
  EXPECT_LE(BatchTextCalls() - before, 2);
  {
    std::lock_guard<std::mutex> l(mu);
    // One notice each for a and b: the second request for a adds none, nor do the two failed keys.
    ASSERT_EQ(notified.size(), 2u);
  }

  // A fresh provider for the slot order.
  auto made2 = newQueryIDProvider(db, 2, true, [&](uint64_t id, const std::string& digest) {
    std::lock_guard<std::mutex> l(mu);
    notified.emplace_back(id, digest);
  });
  ASSERT_TRUE(made2.ok());
  queryIDProvider& q = **made2;
  {
    std::lock_guard<std::mutex> l(mu);
    // Leaves only the notices of the second provider to be counted below.
    notified.clear();
  }
  // a, b, a, c: a was first seen first, so c pushes it out though it was
  // used after b; a is then looked up and notified again.
  std::map<std::string, std::shared_ptr<idNode>> held;
  // Waiting inside the loop settles each lookup before the next begins, which makes the order of
  // first sight certain.
  for (const std::string& k : {a, b, a, c}) {
    held[k] = q.IdAndVerb(k);
    held[k]->Wait();
  }
  EXPECT_TRUE(held[a]->Dropped());
  EXPECT_FALSE(held[b]->Dropped());
  EXPECT_FALSE(held[c]->Dropped());
  auto again = q.IdAndVerb(a);
  again->Wait();
  // A dropped node isn't brought back: asking again makes a new one, while the old one stays
  // readable for whoever holds it.
  EXPECT_NE(again, held[a]);
  EXPECT_FALSE(again->Dropped());
  std::lock_guard<std::mutex> l(mu);
  int a_notes = 0;
  for (const auto& [id, digest] : notified) {
    // Notices carry the id as a number and nodes carry it as text, so it is formatted before
    // comparing.
    if (rt::Sprintf("%016x", id) != na->id) continue;
    ++a_notes;
    EXPECT_EQ(digest, "select $? as qx_prov_a");  // the digest, not the stored text
  }
  EXPECT_EQ(a_notes, 2);
  // The lookups that reached the server were a, b, c and a again; the repeated a in the middle was
  // answered from its slot.
  EXPECT_EQ(notified.size(), 4u);
  q.Close();
  p.Close();
}

// Checks that names come back exactly as the server has them, with capitals and space, and that
// unknown ids end in an error instead of an endless wait.
TEST_F(QueryMetrics, DatabaseAndRoleNames) {
  auto db = Own();
  auto dbs = newDBIDProvider(db);
  auto roles = newRoleIDProvider(db);
  const std::string oid = Trim(Psql("SELECT oid FROM pg_database WHERE datname = 'qxbardb'"));
  const std::string role = Trim(Psql("SELECT oid FROM pg_roles WHERE rolname = 'Bar User'"));
  auto d = dbs->ID(oid), d0 = dbs->ID("4242424"), r = roles->ID(role), r0 = roles->ID("4242424");
  for (auto& n : {d, d0, r, r0}) n->Wait();
  EXPECT_EQ(d->id, "qxbardb");
  EXPECT_TRUE(d0->err);
  EXPECT_EQ(r->id, "Bar User");
  EXPECT_EQ(r0->err, pq::ErrNoRows());
  // The same node, not merely an equal error, so the failed lookup isn't repeated.
  EXPECT_EQ(dbs->ID("4242424"), d0);  // a failure is kept
  roles->Close();
  dbs->Close();
}

// Drives the collector tick by tick over fake seconds.
class Collector {
 public:
  Collector(std::shared_ptr<dbcontrol::DB> db, OptimizationType opt)
      : state_(checkin::Start("GetQueryMetrics")), metrics_(10), ticks_(0) {
    // Started in the constructor's body, when every member the thread uses exists. The null digest
    // queue also exercises the collector without one.
    task_ = std::thread([this, db, opt] {
      GetQueryMetrics(metrics_, nullptr, ticks_, db, opt, std::chrono::seconds(1), 20000, *state_);
    });
  }
  ~Collector() {
    // Closing the channel ends the collector's loop; joining first would wait forever.
    ticks_.Close();
    task_.join();
  }
  // Sends one tick and waits for its sample. This suits only ticks that succeed, since a failed
  // read sends nothing and the receive would go on waiting.
  std::map<std::string, double> Tick() {
    // Each tick is one second after the last, however long the test really takes, so a rate per
    // second equals the number of calls between two ticks.
    ticks_.Send(polytick::Time(std::chrono::seconds(second_++)));
    auto s = metrics_.Recv();
    std::map<std::string, double> out;
    if (s && s->Points)
      for (const auto& [name, p] : *s->Points) out[name] = p.Value;
    return out;
  }
  checkin::State& state() { return *state_; }

 private:
  std::shared_ptr<checkin::State> state_;
  rt::Chan<telemetry::Sample> metrics_;
  rt::Chan<polytick::Time> ticks_;
  std::thread task_;
  uint32_t second_ = 1'700'000'000;
};

// Runs the same workload in all three modes and compares the rates with the calls made, per
// statement, role and database.
TEST_F(QueryMetrics, RatesPerQueryRoleDatabaseAndTotal) {
  auto lines = testutil::LogLines::Install(6);
  testutil::RestoreStderr restore;
  dbcontrol::DB bar = testutil::OpenDB("qxbardb", "baruser", "bar");
  dbcontrol::DB spaced = testutil::OpenDB("qxbardb", "Bar User", "bar");
  const std::string probe = "SELECT 1 AS qx_probe";
  for (int mode : {OptimizationType::kCpu, OptimizationType::kMem, OptimizationType::kBoth}) {
    OptimizationType opt{mode};
    SCOPED_TRACE(opt.String());
    // Both statements run once before the first tick, so that it already sees their rows and the
    // second tick has something to subtract from.
    ASSERT_FALSE(bar.Exec(probe).error());
    ASSERT_FALSE(spaced.Exec("SELECT 2 AS qx_spaced").error());
    Collector run(Own(), opt);

    auto first = run.Tick();
    std::vector<std::string> names;
    for (const auto& [n, v] : first) names.push_back(n);
    // One reading gives no rate, so the first sample holds only the self-metrics. The map is
    // ordered by name, hence the alphabetical list.
    EXPECT_EQ(names, (std::vector<std::string>{"agents.qx_pgsql_metrics.queries.tracked_count",
                                               "agents.qx_pgsql_metrics.queries.unaffected_count",
                                               "agents.qx_pgsql_metrics.rds.proc_time_us",
                                               "agents.qx_pgsql_metrics.rds.query_time_us",
                                               "agents.qx_pgsql_metrics.rds.row_count",
                                               "agents.qx_pgsql_metrics.rds.total_time_us"}));
    EXPECT_EQ(first["agents.qx_pgsql_metrics.queries.unaffected_count"], 0);
    if (mode != OptimizationType::kBoth) {  // grouped rows may share a key
      EXPECT_EQ(first["agents.qx_pgsql_metrics.queries.tracked_count"],
                first["agents.qx_pgsql_metrics.rds.row_count"]);
    }

    // Thirty calls by one role and one by the other: 30 and 1 per role, 31 for the database they
    // share.
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(bar.Exec(probe).error());
    ASSERT_FALSE(spaced.Exec("SELECT 2 AS qx_spaced").error());
    auto got = run.Tick();
    const std::string q = "host.queries.q." + QueryID("SELECT $1 AS qx_probe");
    EXPECT_EQ(got[q + ".tput"], 30) << q;
    EXPECT_EQ(got[q + ".affected_rows.tput"], 30);
    EXPECT_GT(got[q + ".time_us"], 0);
    // A lower bound, because other SELECTs on the server, the collector's own among them, count
    // here as well.
    EXPECT_GE(got["host.verbs.select.tput"], 31);
    EXPECT_GE(got["host.totals.queries.tput"], 31);
    EXPECT_EQ(got["host.users.baruser.tput"], 30);
    // The metric name has the role in lower case with an underscore for the space, unlike the
    // provider's plain "Bar User".
    EXPECT_EQ(got["host.users.bar_user.tput"], 1);
    EXPECT_EQ(got["host.dbs.qxbardb.tput"], 31);
    EXPECT_EQ(run.state().Get(), checkin::kOK);
  }
  EXPECT_TRUE(lines->Has("using query for \"statements by PK\", version [13/total_exec_time]"))
      << testutil::Join(lines->Lines());
}

// Checks that many statements are named with a handful of lookups, and that none of them is lost
// on the way.
TEST_F(QueryMetrics, NewStatementsAreNamedInAFewBatches) {
  std::string fifty;
  // Uses 4 to 53 constants, which keeps these statements apart from those with 1 to 3 in the
  // provider test.
  for (int i = 0; i < 50; ++i) fifty += Constants(i + 4, "qx_new", "1") + "; ";
  Collector run(Own(), OptimizationType{OptimizationType::kCpu});
  Psql(fifty, "qxbardb");
  run.Tick();
  Psql(fifty, "qxbardb");
  run.Tick();  // the fifty are tracked now
  const int64_t before = BatchTextCalls();
  Psql(fifty, "qxbardb");
  auto got = run.Tick();
  // A ceiling, not an exact count; one lookup for each statement would make fifty.
  EXPECT_LE(BatchTextCalls() - before, 6);
  for (int i = 0; i < 50; ++i) {
    const std::string id = QueryID(Constants(i + 4, "qx_new"));
    // Each ran once since the last tick, so the rate is 1. A missing name reads as 0 from the map
    // and fails here too.
    EXPECT_EQ(got["host.queries.q." + id + ".tput"], 1) << i;
  }

  EXPECT_EQ(run.state().Get(), checkin::kOK);
}

}  // namespace
}  // namespace qx::statements
