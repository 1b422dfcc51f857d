// Replication state and Citus workers: the role and event rules over
// scripted status reads, a real primary with a streaming standby (paused,
// cut off and restored), and a stand-in coordinator whose pg_dist_node is
// a view.
#include "qx_pgsql_metrics/repl/repl.h"

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "checkin/checkin.h"
#include "dbagent/options.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/citus/citus.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/showall/capture.h"
#include "qx_pgsql_metrics/showall/showall.h"
#include "testbed/child.h"
#include "testbed/pg.h"

namespace qx::repl {
namespace {

using namespace std::chrono_literals;
using Config = std::map<std::string, std::string>;

// Runs the collector with role reports captured in sent_ and events in events_. Detection flags,
// role, check-ins and captured settings are process-wide, so SetUp clears them or one test's
// server would colour the next.
class Repl : public ::testing::Test {
 protected:
  void SetUp() override {
    dbagent::GlobalOptions().host_id = 17;
    checkin::testing::Reset();
    testing::Reset();
    showall::testing::Reset();
    // Stands in for the backend write. The collector may call it from another thread, hence the
    // lock.
    testing::SetClusterStateSender([this](const Config& c) {
      std::lock_guard<std::mutex> l(mu_);
      sent_.push_back(c);
    });
  }
  void TearDown() override {
    // The sender captures this fixture, so it has to go before the fixture does; the scripted read
    // would otherwise carry over as well.
    testing::SetClusterStateSender(nullptr);
    testing::SetFetchClusterStatus(nullptr);
  }
  std::vector<Config> Sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  // Drains the channel, so a second call returns just the events raised since the first.
  std::vector<api_client::Event> Events() {
    std::vector<api_client::Event> out;
    for (auto e = events_.TryRecv(); e.ok(); e = events_.TryRecv()) out.push_back(*e.value);
    return out;
  }
  // Runs the collector over one tick per scripted status.
  testutil::CollectorRun Script(std::vector<clusterStatus> statuses, dbcontrol::DB& db) {
    // Shared, because FetchClusterStatus copies the function at each read; an index held by value
    // would start at 0 every time.
    auto next = std::make_shared<size_t>(0);
    testing::SetFetchClusterStatus([statuses, next](dbcontrol::DB&) -> rt::Result<clusterStatus> {
      return statuses.at((*next)++);
    });
    // Ticks run from 1 to the number of statuses, so the first status belongs to second 1. A read
    // beyond the script would throw from at().
    return testutil::RunOverTicks(
        [&](auto& metrics, auto& ticks) {
          GetReplicationStatus(metrics, events_, ticks, db, state_);
        },
        1, static_cast<uint32_t>(statuses.size()));
  }

  std::mutex mu_;
  std::vector<Config> sent_;
  // Events are offered without waiting, so the buffer must hold all that a script raises or some
  // would be dropped.
  rt::Chan<api_client::Event> events_{40};
  checkin::State state_{"GetReplicationStatus", rt::Duration(0)};
  testutil::RestoreStderr restore_;
  std::shared_ptr<testutil::LogLines> lines_ = testutil::LogLines::Install();
};

TEST(WalSenders, SettingsThatDoAndDoNotAllowThem) {
  struct Case {
    sendstuff::Vars vars;
    bool ok, avail;
  };
  // Zero senders succeed without a wal_level, while ten senders without one are an error: the
  // level is consulted only when the count is above 0.
  const Case cases[] = {
      {{{"max_wal_senders", "10"}, {"wal_level", "replica"}}, true, true},
      {{{"max_wal_senders", "10"}, {"wal_level", "minimal"}}, true, false},
      {{{"max_wal_senders", "0"}}, true, false},
      {{{"max_wal_senders", "10"}}, false, false},
      {{{"wal_level", "replica"}}, false, false},
      {{{"max_wal_senders", "ten"}, {"wal_level", "replica"}}, false, false},
  };
  for (const Case& c : cases) {
    auto r = walSendersAvail(c.vars);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(*r, c.avail);
    }
  }
  // Tells this error apart from the one for a max_wal_senders that is no number.
  EXPECT_EQ(walSendersAvail({{"max_wal_senders", "1"}}).error().message(), "wal_level not found");
}

TEST(LagSecs, DelayAndNoDataTime) {
  auto st = [](bool equal, double lag, bool running, bool paused) {
    clusterStatus s;
    s.IsInRecovery = true, s.Equal = equal, s.ReplLagSecs = lag, s.WalRecvRunning = running,
    s.ReplayPaused = paused;
    return s;
  };
  clusterStatus primary;
  // Would give {0, 3} by its equal positions and lag; the missing replay position alone turns it
  // into {-1, 0}.
  clusterStatus no_replay = st(true, 3, true, false);
  no_replay.ReplayNull = true;
  // An equal lag of 30 counts as no-data time and an unequal lag of 5 as delay, whether paused or
  // not. Where the lag is 0, the receiver decides between 0 and -1.
  const std::pair<clusterStatus, std::pair<double, double>> cases[] = {
      {primary, {-1, 0}},
      {no_replay, {-1, 0}},
      {st(true, 30, true, false), {0, 30}},
      {st(true, 0, true, false), {0, 0}},
      {st(true, 0, false, false), {-1, 0}},
      {st(false, 5, true, true), {5, 0}},
      {st(false, 5, true, false), {5, 0}},
      {st(false, 0, true, false), {0, 0}},
      {st(false, 0, false, false), {-1, 0}},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(getReplicationLagSecs(s), want) << s.String();
}

// Not in recovery; with 0 secondaries the primary state becomes broken, otherwise ok.
clusterStatus Primary(int64_t secondaries) {
  clusterStatus s;
  s.WalSendAvail = true;
  s.NumSecondaries = secondaries;
  return s;
}
// A paused secondary has unequal positions, so its 5 s are delay; an unpaused one is caught up and
// they are no-data time. It cannot send WAL, so its role line has no "serving" part.
clusterStatus Secondary(bool running, bool paused) {
  clusterStatus s;
  s.IsInRecovery = true, s.WalRecvRunning = running, s.ReplayPaused = paused, s.Equal = !paused;
  s.ReplLagSecs = 5;
  return s;
}

TEST_F(Repl, RolesLinesAndConfigurationOnChangeOnly) {
  SetRole("postgres");
  // A null database skips the detection, so the role set above stands; the scripted reads do not
  // use the database.
  dbcontrol::DB none;
  clusterStatus standalone;
  // The repeated statuses at ticks 2 and 4 must produce no role line, no report and no state line.
  auto run = Script({standalone, standalone, Primary(2), Primary(2), Primary(0)}, none);
  EXPECT_TRUE(lines_->Has("current role: postgres/STANDALONE"));
  EXPECT_TRUE(
      lines_->Has("role changed: was postgres/STANDALONE and now is postgres/PRIMARY, "
                  "serving 2 secondaries"));
  EXPECT_TRUE(lines_->Has("role postgres/PRIMARY, serving 0 secondaries"));
  // Three reports for five ticks. The last repeats PRIMARY because the primary state went from ok
  // to broken when the count fell to 0.
  EXPECT_EQ(Sent(), (std::vector<Config>{{{"role", "postgres"}, {"replica-state", ""}},
                                         {{"role", "postgres"}, {"replica-state", "PRIMARY"}},
                                         {{"role", "postgres"}, {"replica-state", "PRIMARY"}}}));
  auto by = run.BySecond();
  EXPECT_EQ(by.count(1), 0u) << "a standalone server sends no metrics";
  EXPECT_EQ(by[3]["pgsql.status.secondaries.count"], 2);
  EXPECT_EQ(by[4]["pgsql.status.secondaries.count"], 2);
  // With nobody connected the primary is broken, so no count is sent, not even a zero.
  EXPECT_EQ(by.count(5), 0u);
  // Ticks 1, 3 and 5. The first is there because the collector's initial status differs from a
  // standalone one in its count.
  EXPECT_EQ(lines_->Count("state: {IsInRecovery:false"), 3);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(state_.Get(), "OK");
}

TEST_F(Repl, EventsFollowTheSecondaryStateFromTheFirstTick) {
  SetRole("postgres");
  dbcontrol::DB none;
  // In recovery and able to serve others, so it has both capabilities.
  clusterStatus cascading = Secondary(true, false);
  cascading.WalSendAvail = true;
  cascading.NumSecondaries = 0;
  // The secondary state runs ok, paused, ok, broken, broken, ok, ok. Its four changes give the
  // four events below; the repeated broken gives none, and the last step changes the role but not
  // the secondary state.
  Script({Secondary(true, false), Secondary(true, true), Secondary(true, false),
          Secondary(false, false), Secondary(false, false), Secondary(true, false), cascading},
         none);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : Events()) {
    EXPECT_EQ(e.Message, e.Type);
    EXPECT_EQ(e.Host, 17u);
    seen.emplace_back(e.Type, e.Level);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"PostgreSQL Replication Paused", "info"},
                      {"PostgreSQL Replication Started", "info"},
                      {"PostgreSQL Replication Stopped", "warn"},
                      {"PostgreSQL Replication Started", "info"}}));
  EXPECT_TRUE(lines_->Has("role postgres/SECONDARY (replication paused)"));
  EXPECT_TRUE(lines_->Has("role postgres/SECONDARY (replication stopped)"));
  EXPECT_TRUE(
      lines_->Has("role changed: was postgres/SECONDARY and now is "
                  "postgres/PRIMARY,SECONDARY, serving 0 secondaries"));
  EXPECT_EQ(Sent().back().at("replica-state"), "PRIMARY,SECONDARY");

  // First seen as no secondary: neither becoming one nor breaking raises
  // anything, since the remembered state stays "no".
  clusterStatus standalone;
  // A new collector run with states of its own; the events of the run above were already drained.
  Script({standalone, Secondary(true, false), Secondary(false, false)}, none);
  EXPECT_TRUE(Events().empty());

  // A failed read skips the tick.
  testing::SetFetchClusterStatus(
      [](dbcontrol::DB&) -> rt::Result<clusterStatus> { return rt::Error::New("gone"); });
  auto run = testutil::RunOverTicks(
      [&](auto& metrics, auto& ticks) {
        GetReplicationStatus(metrics, events_, ticks, none, state_);
      },
      1, 2);
  // Both reads failed, so nothing was measured and the check-in shows the error.
  EXPECT_TRUE(run.samples.empty());
  EXPECT_TRUE(lines_->Has("GetReplicationLag query failed: gone"));
  EXPECT_EQ(state_.Get(), "Error");
}

// A primary whose password is "secret", with a standby streaming from it.
struct Pair {
  // Members are destroyed in reverse order, so the standby goes before the primary it streams
  // from.
  std::unique_ptr<testbed::PgCluster> primary, standby;
};

// Uses EXPECT because ASSERT needs a function that returns void. On failure the pair comes back
// partly empty; a standby exists only with a primary, so callers need to test just the standby.
Pair StartPair() {
  testbed::PgOptions o;
  o.password = "secret";
  // Local sockets are trusted, but TCP asks for the password. That puts a password into
  // primary_conninfo, whose masking is checked at the end.
  o.hba = {"local all all trust", "local replication all trust", "host all all 127.0.0.1/32 md5",
           "host replication all 127.0.0.1/32 md5"};
  Pair p;
  std::string error;
  p.primary = testbed::PgCluster::Start(o, &error);
  EXPECT_TRUE(p.primary) << error;
  if (!p.primary) return p;
  p.standby = testbed::PgCluster::StartStandby(*p.primary, &error);
  EXPECT_TRUE(p.standby) << error;
  return p;
}

dbcontrol::DB Open(const testbed::PgCluster& pg) {
  pq::Config c;
  c.params = {{"host", pg.host()},    {"port", std::to_string(pg.port())},
              {"user", "postgres"},   {"password", pg.password()},
              {"dbname", "postgres"}, {"sslmode", "disable"}};
  dbcontrol::SetConcurrency(1);
  auto db = dbcontrol::DB::Open(c);
  EXPECT_TRUE(db.ok());
  return db.ok() ? std::move(*db) : dbcontrol::DB();
}

// Strips the trailing newlines of psql, so a count compares as "1".
std::string Query(const testbed::PgCluster& pg, const std::string& sql) {
  std::string out;
  EXPECT_EQ(pg.Psql(sql, &out), 0) << sql << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(Repl, RealPrimaryAndStandby) {
  Pair pair = StartPair();
  ASSERT_TRUE(pair.standby);
  testbed::PgCluster& primary = *pair.primary;
  testbed::PgCluster& standby = *pair.standby;
  // The standby has to be connected before the first read, or the primary would report 0
  // secondaries.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Query(primary, "SELECT count(*) FROM pg_stat_replication") == "1"; }, 30s));
  // Given directly, because the detection waits for a settings capture and none is running yet.
  const sendstuff::Vars settings = {{"max_wal_senders", "10"}, {"wal_level", "replica"}};

  // The primary.
  showall::SetVars(settings);
  dbcontrol::DB pdb = Open(primary);
  // An rt::Error is true when there is an error, so false means that the detection and the first
  // read went through.
  ASSERT_FALSE(CheckClusterViews(pdb));
  EXPECT_EQ(ReadRole(), "postgres");
  auto run = testutil::RunOverTicks(
      [&](auto& metrics, auto& ticks) {
        GetReplicationStatus(metrics, events_, ticks, pdb, state_);
      },
      1, 2);
  EXPECT_TRUE(lines_->Has("current role: postgres/PRIMARY, serving 1 secondaries"));
  EXPECT_EQ(run.BySecond()[2]["pgsql.status.secondaries.count"], 1);
  EXPECT_EQ(Sent().at(0), (Config{{"role", "postgres"}, {"replica-state", "PRIMARY"}}));

  // The standby, in a process of its own as far as the detection goes.
  testing::Reset();
  {
    // Emptied so that the standby's first report is at index 0.
    std::lock_guard<std::mutex> l(mu_);
    sent_.clear();
  }
  dbcontrol::DB sdb = Open(standby);
  // The settings from above still hold, so the standby counts as able to serve secondaries and
  // later reports PRIMARY,SECONDARY.
  ASSERT_FALSE(CheckClusterViews(sdb));
  // Without a replayed transaction the replay timestamp is NULL, the lag reads as 0 and there
  // would be no no-data time to report.
  Query(primary, "CREATE TABLE w (i int); INSERT INTO w VALUES (1)");
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Query(standby, "SELECT pg_last_xact_replay_timestamp() IS NOT NULL") == "t"; },
      30s));
  // Longer than the 1 s above which fetchClusterStatus asks for the receiver, and enough for the
  // no-data time to pass 1e6 microseconds.
  std::this_thread::sleep_for(1500ms);  // an idle primary from here

  // The standby's settings capture, to see how primary_conninfo travels.
  rt::Chan<sendstuff::Vars> vars(10);
  rt::Chan<api_client::Event> setting_events(40);
  rt::Chan<polytick::Time> capture_ticks(0);
  std::thread capture(
      [&] { main::getShowAll(vars, setting_events, capture_ticks, sdb, 1, rt::Chan<bool>()); });
  // Written out here so that the masked text expected at the end is known exactly.
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(primary.port()) +
                               " user=postgres password=secret application_name=st";
  Query(standby, "ALTER SYSTEM SET primary_conninfo = '" + conninfo + "'");
  // A stopped receiver is started again this soon after its settings
  // return (5 s by default).
  Query(standby, "ALTER SYSTEM SET wal_retrieve_retry_interval = '500ms'");
  Query(standby, "SELECT pg_reload_conf()");
  // The reload is only signalled by the call; the first capture must already see the new setting,
  // as it is the baseline for the later change.
  std::this_thread::sleep_for(500ms);
  capture_ticks.Send(polytick::Time(std::chrono::seconds(1)));

  rt::Chan<telemetry::Sample> metrics(100);
  rt::Chan<polytick::Time> ticks(0);
  std::thread collector([&] { GetReplicationStatus(metrics, events_, ticks, sdb, state_); });
  // Both tasks end however the test leaves.
  struct Stop {
    std::function<void()> f;
    // A failed ASSERT returns early, and destroying a thread that is still joinable ends the
    // process. Declared after the threads and channels, this is destroyed before them. The Closed
    // and joinable checks let the function run twice, once explicitly and once from here.
    ~Stop() { f(); }
  } stop{[&] {
    if (!ticks.Closed()) ticks.Close();
    if (collector.joinable()) collector.join();
    if (!capture_ticks.Closed()) capture_ticks.Close();
    if (capture.joinable()) capture.join();
  }};
  uint32_t now = 100;
  // One tick; the points it sent.
  auto tick = [&] {
    // The channel has no buffer and the collector takes a tick only after finishing the one
    // before, so the second send returns once the first tick's metrics are queued.
    ticks.Send(polytick::Time(std::chrono::seconds(++now)));
    ticks.Send(polytick::Time(std::chrono::seconds(++now)));  // the first is surely done
    std::map<std::string, double> p;
    for (auto s = metrics.TryRecv(); s.ok(); s = metrics.TryRecv()) {
      // The second tick's sample may arrive as late as the next call. The first call sends 101 and
      // 102 and keeps 101; the next sends 103 and 104, keeps 103 and drops a late 102.
      if (s.value->Timestamp == now - 1) {
        for (const auto& [k, v] : *s.value->Points) p[k] = v.Value;
      }
    }
    return p;
  };
  auto idle = tick();
  EXPECT_EQ(Sent().at(0), (Config{{"role", "postgres"}, {"replica-state", "PRIMARY,SECONDARY"}}));
  // Positions are equal and the primary is idle, so the age counts as time without data and not as
  // delay.
  EXPECT_GT(idle["pgsql.status.replication_nodata_us"], 1e6);
  EXPECT_EQ(idle.count("pgsql.status.replication_delay_us"), 0u);

  Query(standby, "SELECT pg_wal_replay_pause()");
  // Received but not replayed while paused, which makes the positions differ and the age a delay.
  // The loop below gives the WAL time to arrive.
  Query(primary, "INSERT INTO w VALUES (2)");
  std::map<std::string, double> paused;
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        paused = tick();
        return paused.count("pgsql.status.replication_delay_us") > 0;
      },
      60s, 100ms));
  EXPECT_GT(paused["pgsql.status.replication_delay_us"], 0);
  EXPECT_TRUE(
      lines_->Has("role postgres/PRIMARY,SECONDARY (replication paused), serving 0 "
                  "secondaries"));
  Query(standby, "SELECT pg_wal_replay_resume()");
  // Lets the collector see the resumed state and raise the first "Started". Going straight from
  // paused to broken would raise just one in total, and the wait for two below would run out.
  tick();

  // Stops the receiver. The collector notices once the positions are equal and the last
  // transaction is over 1 s old, hence the repeated ticks.
  Query(standby, "ALTER SYSTEM SET primary_conninfo = ''");
  Query(standby, "SELECT pg_reload_conf()");
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        tick();
        return lines_->Has("(replication stopped), serving 0 secondaries");
      },
      60s, 200ms));
  // Captures the setting while it is cleared; compared with the first capture, this gives the one
  // change event checked below.
  capture_ticks.Send(polytick::Time(std::chrono::seconds(2)));
  Query(standby, "ALTER SYSTEM SET primary_conninfo = '" + conninfo + "'");
  Query(standby, "SELECT pg_reload_conf()");
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        tick();
        return lines_->Count("PostgreSQL Replication Started") >= 2;
      },
      60s, 200ms));
  // Joins both threads first, so the lines, settings and events checked below are complete.
  stop.f();

  // The many ticks spent in each state must not repeat its event.
  EXPECT_EQ(lines_->Count("PostgreSQL Replication Paused"), 1);
  EXPECT_EQ(lines_->Count("PostgreSQL Replication Stopped"), 1);
  // The setting travelled masked, and its clearing is one event.
  sendstuff::Vars first = *vars.Recv();
  EXPECT_EQ(first.at("primary_conninfo"), "host=127.0.0.1 port=" + std::to_string(primary.port()) +
                                              " user=postgres password=xxxxx application_name=st");
  auto change = setting_events.TryRecv();
  ASSERT_TRUE(change.ok());
  EXPECT_EQ(change.value->Message,
            "primary_conninfo: 'host=127.0.0.1 port=" + std::to_string(primary.port()) +
                " user=postgres password=xxxxx application_name=st' -> ''");
  // Covers the log too: the password may show up in no captured line.
  for (const auto& l : lines_->Lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

// A stand-in coordinator: pg_dist_node is a view of the fake schema.
TEST_F(Repl, CitusCoordinatorAndItsWorkers) {
  // Two active nodes and one inactive, the counts expected below.
  testutil::FakeView(
      "fake.pg_dist_node",
      "SELECT * FROM (VALUES (1, true), (2, true), (3, false)) AS v(nodeid, isactive)");
  dbcontrol::DB db = testutil::FakeDB();
  // A non-empty citus.version is what makes the detection query pg_dist_node; with 0 senders the
  // status read skips the count of secondaries.
  showall::SetVars({{"citus.version", "11.0"}, {"max_wal_senders", "0"}, {"wal_level", "replica"}});
  ASSERT_FALSE(CheckClusterViews(db));
  EXPECT_EQ(ReadRole(), kCitusCoordinator);
  checkin::State state("GetCitusWorkerNodesState", rt::Duration(0));
  // A single tick at second 7.
  auto run = testutil::RunOverTicks(
      [&](auto& metrics, auto& ticks) { citus::GetWorkerNodesState(metrics, ticks, db, state); }, 7,
      7);
  auto p = run.BySecond()[7];
  EXPECT_EQ(p["pgsql.citus.workers.active.count"], 2);
  EXPECT_EQ(p["pgsql.citus.workers.inactive.count"], 1);
  EXPECT_EQ(p["pgsql.citus.workers.total.count"], 3);
  EXPECT_EQ(state.Get(), "OK");

  // No nodes: a valid state of zeros; the detection calls it plain Citus.
  testutil::FakeView("fake.pg_dist_node", "SELECT 1 AS nodeid, true AS isactive WHERE false");
  auto empty = citus::readCitusNodesState(db);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->active, 0);
  EXPECT_EQ(empty->inactive, 0);
  // Without this the detection would not run again and the coordinator role would stay. The
  // settings are kept.
  testing::Reset();
  ASSERT_FALSE(CheckClusterViews(db));
  EXPECT_EQ(ReadRole(), "citus");
  testutil::Fake("DROP VIEW fake.pg_dist_node");
  testing::Reset();
  // The node query now fails, but the detection swallows that error; only the status read can make
  // this call fail.
  ASSERT_FALSE(CheckClusterViews(db));
  EXPECT_EQ(ReadRole(), "citus") << "no pg_dist_node at all";
}

}  // namespace
}  // namespace qx::repl
