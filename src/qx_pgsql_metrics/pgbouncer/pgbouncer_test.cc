// The PgBouncer collectors against the installed PgBouncer in front of the
// test bed's server, and against a scripted console for the layouts of
// other versions.
#include "qx_pgsql_metrics/pgbouncer/pgbouncer.h"

#include <atomic>
#include <thread>

#include "checkin/checkin.h"
#include "dbagent/options.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/pgbouncer/console.h"
#include "testbed/child.h"
#include "testbed/scripted_console.h"

namespace qx::main {
namespace {

using namespace std::chrono_literals;
using Points = std::map<std::string, double>;
using testbed::ScriptedAnswer;

// The default dbname reaches the admin console; with "postgres" the same port leads through the
// bouncer to the server.
pq::Config ConsoleConfig(int port, const std::string& dbname = "pgbouncer") {
  pq::Config c;
  c.params = {{"host", "127.0.0.1"},    {"port", std::to_string(port)},
              {"user", "postgres"},     {"password", testutil::Pg().password()},
              {"dbname", dbname},       {"sslmode", "disable"},
              {"gssencmode", "disable"}};
  return c;
}

// A failed open is recorded as a test failure and yields a default handle, since a function that
// returns a value cannot use ASSERT.
dbcontrol::DB Console(int port) {
  dbcontrol::SetConcurrency(1);
  auto db = dbcontrol::DB::Open(ConsoleConfig(port));
  EXPECT_TRUE(db.ok());
  return db.ok() ? std::move(*db) : dbcontrol::DB();
}

// Answers of one text column per name, all rows as given.
ScriptedAnswer Table(std::vector<std::string> columns,
                     std::vector<std::vector<std::optional<std::string>>> rows) {
  return ScriptedAnswer{std::move(columns), std::move(rows), ""};
}

// The other pool layouts are cut from this one or inserted into it by index, so the order matters:
// sv_active is at 4, sv_login at 8, maxwait at 9 and pool_mode at 10.
const std::vector<std::string> kPools11 = {"database",  "user",    "cl_active", "cl_waiting",
                                           "sv_active", "sv_idle", "sv_used",   "sv_tested",
                                           "sv_login",  "maxwait", "pool_mode"};

// Each test gets its own scripted console, check-in state and log capture, while the settings map
// is process-wide and has to be cleared by hand.
class PgBouncerCollectors : public ::testing::Test {
 protected:
  void SetUp() override {
    pq::OmitExtraFloatDigits();  // as the agent does once it found PgBouncer
    dbagent::GlobalOptions().host_id = 17;
    checkin::testing::Reset();
    // With settings left from an earlier test, loadPgBouncerOpts would skip its layout check, and
    // a failed load would leave the old client limit in use.
    testing::ResetPgBouncerOpts();
  }

  // Runs the pool collector over `ticks` ticks on the scripted console.
  testutil::CollectorRun Pools(int ticks, rt::Chan<faultObservation> conc = {}) {
    // Each run opens its own handle but shares state_, so the check-in read after a run reflects
    // the latest one. The tests find the first tick under second 1.
    dbcontrol::DB db = Console(console_.port());
    return testutil::RunOverTicks(
        [&](auto& metrics, auto& t) { getPgBouncerPoolStats(metrics, t, db, conc, state_); }, 1,
        ticks);
  }
  testutil::CollectorRun Stats(int ticks, bool host_totals = false) {
    dbcontrol::DB db = Console(console_.port());
    return testutil::RunOverTicks(
        [&](auto& metrics, auto& t) {
          getPgBouncerCommonStats(metrics, t, db, host_totals, {}, state_);
        },
        1, ticks);
  }

  testbed::ScriptedConsole console_;
  checkin::State state_{"pgbouncer", rt::Duration(0)};
  testutil::RestoreStderr restore_;
  std::shared_ptr<testutil::LogLines> lines_ = testutil::LogLines::Install();
};

// Runs both collectors against a real bouncer: first the pool counts while three clients are busy,
// then the statistics compared with the console's own totals.
TEST_F(PgBouncerCollectors, InstalledBouncerPoolsAgainstItsClientLimit) {
  std::string error;
  auto bouncer = testbed::PgBouncer::Start(testutil::Pg(), &error,
                                           {"max_client_conn = 10", "stats_period = 1"});
  ASSERT_TRUE(bouncer) << error;
  // Three clients sleep on the server through the bouncer.
  std::atomic<int> slept{0};
  // Each client holds a server connection for four seconds, longer than the three seconds the wait
  // below may last, so all three can be seen active at once.
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      auto db = pq::DB::Open(ConsoleConfig(bouncer->port(), "postgres"));
      if (db.ok() && db->Exec("SELECT pg_sleep(4)").ok()) ++slept;
    });
  }
  dbcontrol::DB db = Console(bouncer->port());
  // Each one-tick run offers one observation, and the wait loop takes it out again. Without that
  // the channel would fill after five runs, and the check-in would no longer be OK.
  rt::Chan<faultObservation> conc(5);
  Points p;
  const bool seen = testbed::WaitUntil(
      [&] {
        auto run = testutil::RunOverTicks(
            [&](auto& metrics, auto& t) { getPgBouncerPoolStats(metrics, t, db, conc, state_); }, 1,
            1);
        (void)conc.TryRecv();
        p = run.BySecond()[1];
        return p["pgsql.pgbouncer.totals.pools.sv_active.count"] == 3;
      },
      3s, 100ms);
  // The threads are joined before the assertion: a failed ASSERT returns from the test, and
  // destroying a joinable thread ends the process.
  for (auto& c : clients) c.join();
  ASSERT_TRUE(seen) << testutil::Join(lines_->Lines());
  EXPECT_EQ(slept, 3);
  const std::string pre = "pgsql.pgbouncer.totals.pools.";
  EXPECT_EQ(p[pre + "cl_active.count"], 4) << "three clients and the console's own";
  EXPECT_EQ(p[pre + "cl.count"], 4);
  EXPECT_EQ(p[pre + "cl_max.count"], 10);
  // Four clients of at most ten are 40 percent, which leaves six unused.
  EXPECT_EQ(p[pre + "cl_ratio.pct"], 40);
  EXPECT_EQ(p[pre + "cl_unused.count"], 6);
  // One row is the pool of the sleeping clients, the other the console's own.
  EXPECT_EQ(p[pre + "rows.count"], 2);
  EXPECT_EQ(p.count(pre + "maxwait.time_us"), 1u);
  EXPECT_EQ(state_.Get(), "OK");
  // The pool collector loaded the settings on its first tick, so they can be read here without a
  // load of their own.
  EXPECT_EQ(PgBouncerOpts()["max_client_conn"], "10");

  // Statistics: one transaction of 42 queries.
  {
    auto client = pq::DB::Open(ConsoleConfig(bouncer->port(), "postgres"));
    ASSERT_TRUE(client.ok());
    auto tx = client->Begin();
    ASSERT_TRUE(tx.ok());
    // BEGIN and COMMIT count as queries too, so 40 statements make 42.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(tx->Exec("SELECT 1").ok());
    ASSERT_TRUE(!tx->Commit());
  }
  // The console's own totals, once they have settled.
  struct Totals {
    double xacts = 0, queries = 0, received = 0, query_time = 0;
    bool operator==(const Totals&) const = default;
  };
  // Adds up the rows of all databases, as the collector does, but reads the console directly, so
  // the two results are reached separately.
  auto read_totals = [&] {
    Totals t;
    auto rows = db.Query("SHOW STATS");
    EXPECT_TRUE(rows.ok());
    ConsoleRow row(rows->Columns());
    while (rows->Next()) {
      EXPECT_FALSE(row.Scan(*rows));
      t.xacts += *row.Number("total_xact_count");
      t.queries += *row.Number("total_query_count");
      t.received += *row.Number("total_received");
      t.query_time += *row.Number("total_query_time");
    }
    return t;
  };
  Totals before, after;
  testutil::CollectorRun run;
  // The collector runs between two readings of the totals. Only when both are equal did nothing
  // change around its sample, which makes the exact comparisons below valid. The minimum of 42
  // keeps the loop from settling on totals that do not yet hold the transaction.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        before = read_totals();
        run = testutil::RunOverTicks(
            [&](auto& metrics, auto& t) {
              getPgBouncerCommonStats(metrics, t, db, true, {}, state_);
            },
            1, 1);
        after = read_totals();
        return before == after && before.queries >= 42;
      },
      10s, 300ms));
  Points s = run.BySecond()[1];
  // Queries and transactions must differ here, or the next check could not tell which of the two
  // total_requests was taken from.
  EXPECT_NE(before.queries, before.xacts);
  EXPECT_EQ(s["pgsql.pgbouncer.totals.stats.total_requests.tput"], before.queries);
  EXPECT_EQ(s["pgsql.pgbouncer.totals.stats.total_received.bytes"], before.received);
  EXPECT_EQ(s["pgsql.pgbouncer.totals.stats.total_query_time.time_us"], before.query_time);
  EXPECT_EQ(s["host.totals.queries.tput"], before.queries);
  EXPECT_EQ(s["host.totals.queries.time_us"], before.query_time);
  EXPECT_EQ(run.samples.at(0).Points->at("host.totals.queries.tput").Type, 'd');
}

// Feeds the pool collector layouts that it must accept or reject at start. Extra columns are fine
// wherever they stand, but too few columns or a missing required name end it.
TEST_F(PgBouncerCollectors, PoolLayouts) {
  struct Case {
    std::vector<std::string> columns;
    std::string log;  // the rejection, or "" when accepted
  };
  std::vector<std::string> pools10(kPools11.begin(), kPools11.begin() + 10);
  std::vector<std::string> pools9(kPools11.begin(), kPools11.begin() + 9);
  // Thirteen columns, one added in the middle and one at the end, so they can only be read by
  // name.
  std::vector<std::string> extra = kPools11;
  extra.insert(extra.begin() + 4, "cl_waiting_cancel_req");
  extra.push_back("load_balance_hosts");
  std::vector<std::string> missing = extra;
  // The insertion at 4 moved sv_login from 8 to 9. Twelve columns remain, enough for the minimum
  // of ten, so the rejection comes from the missing name; the message reports the first place
  // where the order differs, column 4.
  missing.erase(missing.begin() + 9);  // sv_login
  const Case cases[] = {
      {kPools11, ""},
      {pools10, ""},
      {extra, ""},
      {pools9, "SHOW POOLS expected at least 10 columns, but got 9"},
      {missing,
       "\"SHOW POOLS\" unexpected column 4: [database user cl_active cl_waiting "
       "cl_waiting_cancel_req"},
  };
  for (const Case& c : cases) {
    // The column counts 11, 10, 13, 9 and 12 all differ, so the count alone identifies the case.
    SCOPED_TRACE(c.columns.size());
    // Cleared for each case, so that a line logged by an earlier one cannot satisfy the check.
    lines_->Clear();
    std::vector<std::optional<std::string>> row;
    for (const auto& name : c.columns) {
      if (name == "database" || name == "user" || name == "pool_mode") {
        row.push_back("x");
      } else {
        row.push_back(name == "maxwait" ? "2" : name == "sv_active" ? "5" : "1");
      }
    }
    console_.Set("SHOW POOLS", Table(c.columns, {row}));
    // Two ticks are offered, but a rejected layout makes the collector return before it sends a
    // sample.
    auto run = Pools(2);
    if (!c.log.empty()) {
      EXPECT_TRUE(run.returned);
      EXPECT_TRUE(run.samples.empty());
      EXPECT_TRUE(lines_->Has(c.log)) << lines_->Lines().back();
      EXPECT_EQ(state_.Get(), "Error");
      continue;
    }
    auto p = run.BySecond();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1]["pgsql.pgbouncer.totals.pools.sv_active.count"], 5);
    // maxwait is in seconds and the point in microseconds, so 2 becomes 2,000,000.
    EXPECT_EQ(p[1]["pgsql.pgbouncer.totals.pools.maxwait.time_us"], 2e6);
    EXPECT_EQ(p[1].count("pgsql.pgbouncer.totals.pools.cl_max.count"), 0u) << "no SHOW CONFIG";
  }
}

// Checks how rows are combined over three pools, how the client limit shapes the ratio and unused
// points, and what happens when the observation channel is full.
TEST_F(PgBouncerCollectors, PoolSumsClientRatioAndObservations) {
  struct Case {
    std::string max_client_conn;
    int clients;    // split over three pools
    double ratio;   // -1: no point
    double unused;  // -1: no point
  };
  // With a limit of 100, 150 clients give a ratio capped at 100 and no unused point, 40 give 40
  // and 60, and none give only the unused 100. A limit of 0 or one that is no number gives neither
  // point.
  const Case cases[] = {
      {"100", 150, 100, -1}, {"100", 40, 40, 60}, {"100", 0, -1, 100},
      {"0", 40, -1, -1},     {"x1", 40, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_client_conn + " " + std::to_string(c.clients));
    testing::ResetPgBouncerOpts();
    // The logfile row has a NULL value, which must be skipped without failing the load of
    // max_client_conn.
    console_.Set("SHOW CONFIG", Table({"key", "value", "changeable"},
                                      {{"max_client_conn", c.max_client_conn, "yes"},
                                       {"logfile", std::nullopt, "no"}}));
    std::vector<std::vector<std::optional<std::string>>> rows;
    const int sv_active[] = {2, 0, 5};
    // The longest wait is a maximum and not a sum: the second pool has 1 s plus 900000 us, which
    // is 1900000, and the 7 us of the first pool must not be added.
    const char* maxwait_us[] = {"7", "900000", "0"};
    for (int i = 0; i < 3; ++i) {
      // The first pool takes the remainder, so 40 clients become 14, 13 and 13.
      const int cl = c.clients / 3 + (i == 0 ? c.clients % 3 : 0);
      rows.push_back({"db", "u", std::to_string(cl), "0", std::to_string(sv_active[i]), "1", "0",
                      "0", "0", i == 1 ? "1" : "0", maxwait_us[i], "session"});
    }
    std::vector<std::string> cols12 = kPools11;
    // Goes in at 10, between maxwait and pool_mode, to match the order of the values in the rows
    // above.
    cols12.insert(cols12.begin() + 10, "maxwait_us");
    console_.Set("SHOW POOLS", Table(cols12, rows));
    // Room for one observation only: the first tick fills it, and the offer of the second must
    // fail.
    rt::Chan<faultObservation> conc(1);
    auto run = Pools(2, conc);
    auto p = run.BySecond()[1];
    const std::string pre = "pgsql.pgbouncer.totals.pools.";
    EXPECT_EQ(p[pre + "cl.count"], c.clients);
    EXPECT_EQ(p[pre + "sv_active.count"], 7);
    EXPECT_EQ(p[pre + "sv_idle.count"], 3);
    EXPECT_EQ(p[pre + "rows.count"], 3);
    EXPECT_EQ(p[pre + "maxwait.time_us"], 1900000);
    // count() is asked first because operator[] would create a missing point as 0, which could not
    // be told from a real zero.
    EXPECT_EQ(p.count(pre + "cl_ratio.pct") ? p[pre + "cl_ratio.pct"] : -1, c.ratio);
    EXPECT_EQ(p.count(pre + "cl_unused.count") ? p[pre + "cl_unused.count"] : -1, c.unused);
    auto obs = conc.TryRecv();
    ASSERT_TRUE(obs.ok());
    // The observation is the sum of sv_active, 2 + 0 + 5, from the first tick.
    EXPECT_EQ(obs.value->value, 7);
    EXPECT_EQ(obs.value->timestamp, 1u);
    // The second tick found the channel full: sent all the same, not OK.
    EXPECT_EQ(run.samples.size(), 2u);
    EXPECT_EQ(state_.Get(), "Error");
  }
  EXPECT_TRUE(lines_->Has("unable to send conc to fault detection channel"));
}

TEST_F(PgBouncerCollectors, SettingsOfANewerConsoleAndBadRows) {
  // Four columns, as newer consoles have: read by name.
  console_.Set("SHOW CONFIG", Table({"key", "value", "default", "changeable"},
                                    {{"max_client_conn", "20", "100", "yes"}}));
  std::vector<std::string> cols12 = kPools11;
  cols12.insert(cols12.begin() + 10, "maxwait_us");
  // Row a is good, b has a client count that is no number and c has a NULL there; both bad rows
  // must be dropped whole, while the sample is still sent.
  console_.Set(
      "SHOW POOLS",
      Table(cols12, {{"a", "u", "5", "0", "1", "0", "0", "0", "0", "0", "0", "session"},
                     {"b", "u", "many", "0", "1", "0", "0", "0", "0", "0", "0", "session"},
                     {"c", "u", std::nullopt, "0", "1", "0", "0", "0", "0", "0", "0", "session"}}));
  auto p = Pools(1).BySecond()[1];
  // The value is 20 and the default 100, so this shows which column was read.
  EXPECT_EQ(p["pgsql.pgbouncer.totals.pools.cl_max.count"], 20);
  // Only the five clients of row a count, and 5 of 20 is 25 percent.
  EXPECT_EQ(p["pgsql.pgbouncer.totals.pools.cl_ratio.pct"], 25);
  EXPECT_EQ(p["pgsql.pgbouncer.totals.pools.rows.count"], 1) << "two rows left out";
  EXPECT_EQ(state_.Get(), "Error");
  EXPECT_EQ(lines_->Count("showPools:"), 2) << "the second bad row repeats at debug level only";
}

TEST_F(PgBouncerCollectors, StatsLayouts) {
  const std::vector<std::string> stats9 = {"database",   "total_requests",   "total_received",
                                           "total_sent", "total_query_time", "avg_req",
                                           "avg_recv",   "avg_sent",         "avg_query"};
  std::vector<std::string> stats10 = stats9;
  stats10.push_back("avg_wait");
  std::vector<std::optional<std::string>> row9 = {"db", "12", "100", "200", "3000",
                                                  "0",  "0",  "0",   "0"};
  // The same row twice, so each total is doubled: 12 requests become 24 and 3000 us become 6000.
  console_.Set("SHOW STATS", Table(stats9, {row9, row9}));
  auto p = Stats(1, true).BySecond()[1];
  EXPECT_EQ(p["pgsql.pgbouncer.totals.stats.total_requests.tput"], 24);
  EXPECT_EQ(p["pgsql.pgbouncer.totals.stats.total_sent.bytes"], 400);
  EXPECT_EQ(p["pgsql.pgbouncer.totals.stats.rows.count"], 2);
  EXPECT_EQ(p["host.totals.queries.time_us"], 6000);
  EXPECT_EQ(state_.Get(), "OK");

  auto row10 = row9;
  row10.push_back("0");
  // One column more than the collector knows is rejected here, unlike in the pool layouts, where
  // extra columns are accepted.
  console_.Set("SHOW STATS", Table(stats10, {row10}));
  auto run = Stats(2);
  EXPECT_TRUE(run.returned);
  EXPECT_TRUE(run.samples.empty());
  EXPECT_TRUE(lines_->Has("\"SHOW STATS\" resulted in 10>9 columns"));
  EXPECT_EQ(state_.Get(), "Error");

  // A console that answers no rows sends nothing and goes on.
  console_.Set("SHOW STATS", Table(stats9, {}));
  auto empty = Stats(2);
  // A collector that has not returned is still waiting for ticks: an empty answer fails the tick
  // only, while a rejected layout ends the collector.
  EXPECT_FALSE(empty.returned);
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_EQ(state_.Get(), "Error");
}

}  // namespace
}  // namespace qx::main
