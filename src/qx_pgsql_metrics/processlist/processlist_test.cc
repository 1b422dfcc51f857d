// The processlist collector against the test bed's server: discovery on
// the real view and on stand-ins of older servers' views (a login whose
// search_path puts schema "fake" first), blockers and lock metrics of real
// sessions, directly and through the helper functions, and failures.
#include "qx_pgsql_metrics/processlist/processlist.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "dbagent/options.h"
#include "gtest/gtest.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/helper_funcs/setup.h"
#include "rt/fmt.h"

namespace qx::main {
namespace {

using testutil::FakeDB;
using testutil::OpenDB;
using testutil::Psql;

constexpr auto kWait = std::chrono::seconds(30);

// Tests read the map with [], which gives 0 for a missing name, so a missing point fails a
// comparison with 2 but would pass one with 0; absence is therefore checked with count().
std::map<std::string, double> Points(const telemetry::Sample& s) {
  std::map<std::string, double> m;
  if (s.Points)
    for (const auto& [name, p] : *s.Points) m[name] = p.Value;
  return m;
}

// Builds the id as it stands in point names: the digest of the text, the id of that digest, then
// sixteen hex digits padded with zeros, so 0x2a would read 000000000000002a.
std::string Hex(std::string text) {
  return rt::Sprintf("%016x", ident::IDFromString(std::string(pgsql::Digest(text).digest)));
}

// One run of the collector's task on its own thread.
struct Task {
  // Samples and events are sent waiting, so these buffers must hold what a test leaves unread, or
  // the task would block and Stop() with it. Observations are offered without waiting, so a full
  // `conc` does not hold the task up.
  rt::Chan<telemetry::Sample> metrics{100};
  rt::Chan<api_client::Event> events{40};
  rt::Chan<polytick::Time> ticks{1};
  rt::Chan<faultObservation> conc{5};
  processlist::Memory memory;
  // Taken when the Task is built, so checkin::testing::Reset() has to come before that.
  std::shared_ptr<checkin::State> state = checkin::Start(processlist::kTask);
  std::thread thread;

  std::atomic<bool> done{false};

  Task(dbcontrol::DB& db, ProcesslistOptions opts = {}) {
    processlist::Env env;
    env.metrics = metrics;
    env.events = events;
    env.conc = conc;
    env.db = &db;
    env.host = 3;
    // Started in the body, when the members declared after `thread` exist as well. `env` and
    // `opts` are copied, but env.db points to the caller's DB, which must outlive the Task.
    thread = std::thread([this, env, opts] {
      getPgStatActivity(env, ticks, opts, memory, *state);
      done = true;
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so the task is stopped here
  // even when a test returns early.
  ~Task() { Stop(); }
  // The sample of a tick, or nothing within `wait`.
  std::optional<telemetry::Sample> Tick(uint32_t second, rt::Duration wait = kWait) {
    // `ticks` has room for one time, so the first send can return while discovery is still
    // running; the wait for the sample then covers discovery as well.
    ticks.Send(polytick::Time(std::chrono::seconds(second)));
    auto r = metrics.RecvFor(wait);
    if (!r.ok()) return std::nullopt;
    return *r.value;
  }
  void Stop() {
    // Works when called twice, by the test and then by the destructor. Closing `ticks` ends the
    // receive loop of getPgStatActivity, and after the join the task no longer changes the
    // check-in state.
    if (!ticks.Closed()) ticks.Close();
    if (thread.joinable()) thread.join();
  }
  // True when the task returns by itself within a few seconds.
  bool Ended() {
    for (int i = 0; i < 300 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done;
  }
};

// A stand-in for pg_stat_activity in schema fake, named in full: unqualified,
// the superuser's DROP would find the server's own view.
void ShadowActivity(const std::string& select, bool readable = true) {
  // The view is dropped first because the cases have different columns, which CREATE OR REPLACE
  // VIEW would refuse. Without the GRANT, fakeuser gets "permission denied".
  testutil::Fake(
      "DROP VIEW IF EXISTS fake.pg_stat_activity; CREATE VIEW fake.pg_stat_activity AS " + select +
      (readable ? "; GRANT SELECT ON fake.pg_stat_activity TO fakeuser" : ""));
}

class Processlist : public ::testing::Test {
 protected:
  void SetUp() override {
    dbagent::GlobalOptions().host_id = 3;
    checkin::testing::Reset();
  }
  testutil::RestoreStderr restore_;
  std::shared_ptr<testutil::LogLines> lines_ = testutil::LogLines::Install();
};

TEST_F(Processlist, DiscoveryReadsTheColumnsEachServerHas) {
  struct Case {
    std::string name;
    std::string view;  // the fake view's select; empty: the server's own view
    std::string items;
    std::string lock_line;
  };
  // `items` keeps the view's order and leaves out unused columns such as datid, with now() added
  // at the end. For the 9.1 view `waiting` thus comes before xact_start, and procpid is selected
  // AS pid.
  const Case cases[] = {
      {"current server", "",
       "datname, pid, usename, application_name, client_port, xact_start, query_start, "
       "state_change, CONCAT(wait_event_type, '_', wait_event) AS waiting, state, query, now() "
       "AS now",
       "processlist lock detector enabled"},
      {"9.2 to 9.5",
       "SELECT datid, datname, pid, usesysid, usename, application_name, client_addr, "
       "client_port, backend_start, xact_start, query_start, state_change, "
       "wait_event_type = 'Lock' AS waiting, state, query FROM pg_catalog.pg_stat_activity",
       "datname, pid, usename, application_name, client_port, xact_start, query_start, "
       "state_change, waiting, state, query, now() AS now",
       "processlist lock detector enabled"},
      {"9.1",
       "SELECT datid, datname, pid AS procpid, usesysid, usename, CASE state WHEN 'idle' THEN "
       "'<IDLE>' WHEN 'idle in transaction' THEN '<IDLE> in transaction' ELSE query END AS "
       "current_query, wait_event_type = 'Lock' AS waiting, xact_start, query_start, "
       "backend_start, client_addr, client_port FROM pg_catalog.pg_stat_activity",
       "datname, procpid AS pid, usename, current_query, waiting, xact_start, query_start, "
       "client_port, now() AS now",
       "processlist lock detector enabled"},
      {"no wait column",
       "SELECT pid, usename, state, backend_start FROM pg_catalog.pg_stat_activity",
       "pid, usename, state, now() AS now",
       "disabling processlist lock detector due to query error: pq: column a.waiting does not "
       "exist\npg_stat_activity columns: [pid usename state backend_start]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lines_->Clear();
    checkin::testing::Reset();
    if (!k.view.empty()) ShadowActivity(k.view);
    dbcontrol::DB db = k.view.empty() ? OpenDB() : FakeDB();
    Task task(db);
    auto s = task.Tick(100);
    // The second tick shows that the lines counted below are logged once per run and not once per
    // tick.
    auto s2 = task.Tick(101);
    task.Stop();
    ASSERT_TRUE(s && s2);
    EXPECT_TRUE(lines_->Has("Using from pg_stat_activity: " + k.items));
    EXPECT_EQ(lines_->Count(k.lock_line), 1);
    auto p = Points(*s);
    EXPECT_EQ(s->Timestamp, 100u);
    EXPECT_EQ(s->Host, 3u);
    EXPECT_GE(p["pgsql.totals.processlist.state.count"], 1);
    if (k.name == "9.1") {
      // Our own statement runs in the state read from its text.
      EXPECT_GE(p["pgsql.processlist.state.null.count"], 1);
      EXPECT_EQ(p.count("pgsql.processlist.state.active.count"), 0u);
      EXPECT_FALSE(task.conc.TryRecv().ok());
    } else if (k.name == "no wait column") {
      // Without query_start the lock metrics fail for good on the first tick.
      EXPECT_EQ(lines_->Count("Lock Metrics query failed:"), 1);
      EXPECT_TRUE(lines_->Has("42703"));
    } else {
      EXPECT_GE(p["pgsql.processlist.state.active.count"], 1);
      // The channel is first in, first out: this observation is from tick 100, as are the points
      // in `p`.
      auto obs = task.conc.TryRecv();
      ASSERT_TRUE(obs.ok());
      EXPECT_EQ(obs.value->value, p["pgsql.processlist.state.active.count"]);
    }
    EXPECT_EQ(task.state->Get(), "OK");
  }
}

TEST_F(Processlist, DiscoveryFailuresEndTheTask) {
  struct Case {
    std::string name;
    bool can_read;
    std::string line;
  };
  const Case cases[] = {
      {"refused probe", true, "can't query pg_stat_activity: pq: permission denied"},
      {"no helper functions", false,
       "non-superuser polling of pg_stat_activity disabled due to error: pq: schema \"quorlax\" "
       "does not exist"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lines_->Clear();
    checkin::testing::Reset();
    // Without the GRANT the direct probe is refused. The helper case must fail on the missing
    // schema instead, not on this view.
    ShadowActivity("SELECT 1 AS pid", /*readable=*/false);
    dbcontrol::DB db = FakeDB();
    ProcesslistOptions opts;
    opts.can_read_activity = k.can_read;
    Task task(db, opts);
    // Discovery runs before the first receive, so its failure ends the task with `ticks` still
    // open.
    EXPECT_TRUE(task.Ended()) << "no tick needed";
    EXPECT_EQ(task.state->Get(), "Error");
    EXPECT_EQ(lines_->Count(k.line), 1) << k.line;
    EXPECT_EQ(lines_->Count("[WARN]"), 1);
  }
}

TEST_F(Processlist, FailingTickSendsNoSample) {
  ShadowActivity("SELECT pid, state, backend_start FROM pg_catalog.pg_stat_activity");
  dbcontrol::DB db = FakeDB();
  Task task(db);
  // A first sample proves that discovery succeeded; taking the right away afterwards breaks just
  // the tick statement.
  ASSERT_TRUE(task.Tick(10));
  testutil::Fake("REVOKE SELECT ON fake.pg_stat_activity FROM fakeuser");
  for (uint32_t t : {11, 12}) {
    task.ticks.Send(polytick::Time(std::chrono::seconds(t)));
    // Waits up to about ten seconds for one matching line at t = 11 and two at t = 12. A failed
    // tick sends no sample, so the log is the signal that it was handled.
    for (int i = 0; i < 1000 && lines_->Count("getPgStatActivity: pq: permission denied") <
                                    static_cast<int>(t) - 10;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // getPgStatActivity sets Error before it logs the message, so the state is in place once the
    // line was seen.
    EXPECT_EQ(task.state->Get(), "Error");
  }
  EXPECT_EQ(lines_->Count("getPgStatActivity: pq: permission denied"), 2);
  EXPECT_FALSE(task.metrics.TryRecv().ok()) << "no sample";
  int warned = 0;
  for (const std::string& l : lines_->Lines()) {
    warned += l.find("[WARN]") != std::string::npos &&
              l.find("getPgStatActivity: pq: permission denied") != std::string::npos;
  }
  EXPECT_EQ(warned, 1) << "a repeated error is logged at debug level";
  testutil::Fake("GRANT SELECT ON fake.pg_stat_activity TO fakeuser");
  ASSERT_TRUE(task.Tick(13));
  task.Stop();  // the check-in follows the sample
  EXPECT_EQ(task.state->Get(), "OK");
}

// Session A takes an exclusive lock on t and stays idle in its
// transaction; B and C wait for it.
TEST_F(Processlist, IdleHolderBlocksTwoWaitersDirectlyAndThroughTheHelpers) {
  testutil::FreshDatabase("plist_locks");
  Psql("CREATE TABLE t (x int)", "plist_locks");
  {
    dbcontrol::DB admin = OpenDB("plist_locks");
    rt::Error err = helper_funcs::SetupFunctions(admin, false);
    ASSERT_FALSE(err) << err.message();
  }
  // Roles belong to the whole cluster and outlast the fresh database, hence the check before
  // CREATE ROLE; the grants are per database and are given anew. They cover just the helper
  // functions, so plmon depends on those to see other sessions.
  Psql(
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'plmon') THEN "
      "CREATE ROLE plmon LOGIN PASSWORD 'plmon'; END IF; END $$; "
      "GRANT USAGE ON SCHEMA quorlax TO plmon; "
      "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA quorlax TO plmon",
      "plist_locks");

  dbcontrol::DB holder_db = OpenDB("plist_locks");
  auto holder = holder_db.Begin();
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec("lock table t in access exclusive mode").ok());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    // Each waiter has a connection of its own. Its statement blocks at least until the holder's
    // transaction ends, and the rollback then frees t for the other one.
    waiters.emplace_back([] {
      dbcontrol::DB db = OpenDB("plist_locks");
      auto tx = db.Begin();
      ASSERT_TRUE(tx.ok());
      EXPECT_TRUE(tx->Exec("lock table t").ok());
      (void)tx->Rollback();
      (void)db.Close();
    });
  }
  // The awaited time counts at most one second per lock, so after this pause two waiters give
  // exactly 2 × 1,000,000 = 2e6 us, however long the runs below take.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // waiting for over a second

  const std::string a = Hex("lock table t in access exclusive mode"), b = Hex("lock table t");
  struct Path {
    std::string name;
    std::string user, password;
    bool can_read;
    char tag_delimiter = '=';  // '%' puts a "%s" of its own in the comment prefix
  };
  for (const Path& path :
       {Path{"direct", "postgres", "", true}, Path{"helper functions", "plmon", "plmon", false},
        Path{"direct, '%' tags", "postgres", "", true, '%'},
        Path{"helper functions, '%' tags", "plmon", "plmon", false, '%'}}) {
    SCOPED_TRACE(path.name);
    checkin::testing::Reset();
    // Set before the Task starts, as discovery puts the prefix into its statements. A "%s" inside
    // it has to stay plain text there.
    metricagent::SetSQLCommentPrefix(path.tag_delimiter);
    dbcontrol::DB db = OpenDB("plist_locks", path.user, path.password);
    ProcesslistOptions opts;
    opts.can_read_activity = path.can_read;
    Task task(db, opts);
    auto s = task.Tick(200);
    task.Stop();
    ASSERT_TRUE(s);
    auto p = Points(*s);
    EXPECT_EQ(p["pgsql.status.xact_waiting.lock_relation"], 2);
    EXPECT_EQ(p["pgsql.status.xact_waiting"], 2);
    EXPECT_EQ(p["pgsql.processlist.query." + a + ".lock"], 2);
    EXPECT_EQ(p["pgsql.totals.processlist.query.lock"], 2);
    EXPECT_EQ(p["pgsql.processlist.query." + b + ".locked"], 2);
    EXPECT_EQ(p["pgsql.totals.processlist.query.locked"], 2);
    EXPECT_EQ(p["pgsql.processlist.query." + b + ".count"], 2);
    EXPECT_EQ(p["pgsql.processlist.state.idle_in_transaction.count"], 1);
    EXPECT_EQ(p["pgsql.locks.relation.awaited.count"], 2);
    EXPECT_EQ(p["pgsql.locks.relation.awaited.wait_us"], 2e6);  // 1 s at most per lock
    // Checked with count() because the holder waits for nothing: the point must be missing, not 0.
    EXPECT_EQ(p.count("pgsql.processlist.query." + a + ".locked"), 0u);
  }
  // The prefix is process-wide, so it is set back for the tests that follow.
  metricagent::SetSQLCommentPrefix('=');
  EXPECT_TRUE(lines_->Has("processlist lock detector enabled"));
  EXPECT_FALSE(lines_->Has("not found, disabling"));
  // Releases t; the waiters cannot finish, and so cannot be joined, before this.
  ASSERT_FALSE(holder->Commit());
  for (auto& w : waiters) w.join();
}

}  // namespace
}  // namespace qx::main
