// The processlist as users see it: the program against a PostgreSQL of
// this binary's own (every statement logged), a fake backend and a UDP
// listener in text mode. Sessions to watch are held open by the test.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/fake_aggregator.h"
#include "dbcontrol/pq/db.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/e2e_peers.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
#include "testbed/pg.h"

namespace qx::main {
namespace {

using testutil::Count;
using testutil::Events;
using testutil::ReadFile;

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 60s;
constexpr std::string_view kPrefix = "/*qxopts=sampleexplain*/ ";
// Query ids appear as sixteen hex digits inside point names, as in
// pgsql.processlist.query.8093eda36931fe83.count. Literals do not count towards an id, so
// pg_sleep(8) and pg_sleep(12) below share this one.
const std::string kSleepId = "8093eda36931fe83";   // select pg_sleep(?)
const std::string kHolderId = "fe0af7e8b3264996";  // lock table t in access exclusive mode
const std::string kWaiterId = "88be7209ec297a90";  // lock table t
// Compared for equality with the event's message and the feature's extra text, so a change of
// wording in the program has to be made here too.
const std::string kPrivilegesMessage =
    "Disabling processlist and mutex metrics: current user has no superuser/rds_superuser role "
    "and helper functions not detected. If you want to set it up see "
    "https://docs.quorlax.com/agents/postgresql/privileges";

// A session of the test on the cluster, held open until it goes away.
class Session {
 public:
  explicit Session(const testbed::PgCluster& pg) {
    pq::Config c;
    c.params = {{"host", pg.host()},        {"port", std::to_string(pg.port())},
                {"user", pg.superuser()},   {"password", pg.password()},
                {"dbname", "postgres"},     {"sslmode", "disable"},
                {"application_name", "e2e"}};
    auto db = pq::DB::Open(c);
    EXPECT_TRUE(db.ok());
    if (db.ok()) db_ = std::move(*db);
  }
  // The thread uses tx_ and db_, so it is joined first; the transaction then goes before the
  // connection it runs on. A statement still waiting for a lock keeps the destructor waiting as
  // well.
  ~Session() {
    if (thread_.joinable()) thread_.join();
    tx_.reset();
    if (db_) (void)db_.Close();
  }
  // Runs `sql` on a thread of its own (it may block); inside a transaction
  // that stays open when `keep_open`.
  void Start(std::string sql, bool in_tx = false) {
    // `sql` is copied because the thread outlives this call. The thread works on this object's
    // members, so the session must stay in place until the join.
    thread_ = std::thread([this, sql, in_tx] {
      if (!in_tx) {
        (void)db_.Exec(sql);
        return;
      }
      auto tx = db_.Begin();
      ASSERT_TRUE(tx.ok());
      // Stored before the statement runs, so the transaction belongs to the session and stays
      // open, with its locks, after the thread has finished.
      tx_.emplace(std::move(*tx));
      (void)tx_->Exec(sql);
    });
  }
  // Once this returns, a lock statement that succeeded holds its lock. The join also makes the
  // thread's write of tx_ visible to the caller.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  void End() {
    Wait();
    if (tx_) (void)tx_->Rollback();
  }

 private:
  pq::DB db_;
  std::optional<pq::Tx> tx_;
  std::thread thread_;
};

class ProcesslistAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testbed::PgOptions opts;
    // The server logs the statements it receives, each after the time and the user in brackets;
    // the tests search for [postgres], [quorlax] and [plain] to tell who ran one.
    opts.settings = {{"log_statement", "all"}, {"log_line_prefix", "'%m [%u] '"}};
    std::string error;
    // The cluster serves the whole suite, so the static pointer owns it until TearDownTestSuite.
    // After a failed start it is null, and deleting it does nothing.
    pg_ = testbed::PgCluster::Start(opts, &error).release();
    ASSERT_TRUE(pg_) << error;
    ASSERT_EQ(pg_->Psql("CREATE TABLE t (x int)"), 0);
  }
  static void TearDownTestSuite() { delete pg_; }

  ProcesslistAgent() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    testutil::AnswerAsEmptyAccount(backend_);
    aggr_ = testutil::UdpAggregator();
    log_ = dir_.path() + "/agent.log";
  }
  void TearDown() override {
    if (std::getenv("QX_E2E_SHOW_LOG")) std::cerr << Log();
  }

  // `creds`: the credentials file's members; none runs as the superuser.
  void StartAgent(const std::vector<std::string>& extra, const json& creds = nullptr) {
    ::setenv("PGPASSWORD", pg_->password().c_str(), 1);
    std::vector<std::string> args =
        testutil::AgentArgs(QX_PGSQL_METRICS_BIN, backend_, pg_->port(), *aggr_, dir_.path(),
                            {"--aggr-bin-proto=false"});
    if (!creds.is_null()) {
      const std::string file = dir_.path() + "/creds.json";
      std::ofstream(file) << creds.dump();
      args.push_back("--credentials-file=" + file);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testbed::Process::Start(args, log_);
  }

  std::string Log() const { return ReadFile(log_); }
  // The cluster outlives a single test, so this holds statements of earlier tests too; a caller
  // that needs one stretch cuts it at a length saved before.
  std::string ServerLog() const { return ReadFile(pg_->log_path()); }

  // The points received from datagram `from` on, in order. A sample's
  // points may travel in several datagrams, so facts are looked up one by
  // one.
  std::vector<std::pair<std::string, double>> Points(size_t from = 0) const {
    std::vector<std::pair<std::string, double>> out;
    auto packets = aggr_->Packets();
    for (size_t i = from; i < packets.size(); ++i) {
      std::istringstream lines(packets[i].bytes);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string host, name, value;
        // A line reads host, name, value: "17 pgsql.status.xact_waiting 2" gives
        // {"pgsql.status.xact_waiting", 2}. Lines with fewer than three fields or another host are
        // dropped; std::stod throws on a value that does not start with a number.
        if (f >> host >> name >> value && host == "17") out.emplace_back(name, std::stod(value));
      }
    }
    return out;
  }
  size_t Packets() const { return aggr_->Packets().size(); }
  bool Seen(size_t from, const std::string& name, std::optional<double> value = {}) const {
    for (const auto& [n, v] : Points(from)) {
      if (n == name && (!value || v == *value)) return true;
    }
    return false;
  }
  // Waits until every point was seen with its value (nothing: any value).
  bool WaitForAll(size_t from,
                  const std::vector<std::pair<std::string, std::optional<double>>>& want) {
    return testbed::WaitUntil(
        [&] {
          // Each poll searches again from `from`, so the wanted points may come from different
          // samples: the wait proves that each was seen, not that they held at the same moment.
          for (const auto& [name, v] : want) {
            if (!Seen(from, name, v)) return false;
          }
          return true;
        },
        kWait, 200ms);
  }
  // Sessions A (idle in its transaction, holding t), B and C (waiting for t).
  void ExpectLockPoints() {
    Session a(*pg_), b(*pg_), c(*pg_);
    a.Start("lock table t in access exclusive mode", true);
    // A must hold t before B and C start, or one of them could get the lock and become the holder.
    a.Wait();
    b.Start("lock table t", true);
    // LOCK TABLE without a mode asks for access exclusive too, so B and C also conflict with each
    // other. Their text differs from A's, which gives them a query id of their own. Neither is
    // waited for, as its statement cannot return while A holds t.
    c.Start("lock table t", true);
    const size_t from = Packets();
    // The two waits count on both sides: the holder's query gets 2 under .lock for the sessions it
    // blocks, and the waiters' query gets 2 under .locked, one per waiter. A timeout is an EXPECT
    // failure, so the test still goes on to end the sessions.
    EXPECT_TRUE(WaitForAll(from, {{"pgsql.processlist.query." + kHolderId + ".lock", 2},
                                  {"pgsql.totals.processlist.query.lock", 2},
                                  {"pgsql.processlist.query." + kWaiterId + ".locked", 2},
                                  {"pgsql.totals.processlist.query.locked", 2},
                                  {"pgsql.status.xact_waiting.lock_relation", 2},
                                  {"pgsql.locks.relation.awaited.count", 2}}))
        << Log();
    a.End();
    b.End();
    c.End();
  }

  static testbed::PgCluster* pg_;
  testbed::FakeHttps backend_;
  std::unique_ptr<aggregator::fake::FakeAggregator> aggr_;
  testbed::TempDir dir_;
  std::string log_;
  // Declared last and so destroyed first, while the backend, the aggregator and the log directory
  // it uses still exist.
  testbed::Process agent_;
};
testbed::PgCluster* ProcesslistAgent::pg_ = nullptr;

TEST_F(ProcesslistAgent, SuperuserSeesStatesQueriesLongRunningQueriesAndLocks) {
  // With the threshold at 10 s, the pg_sleep(8) sessions stay below it and raise no event, while
  // the pg_sleep(12) session passes it for about two seconds.
  StartAgent({"--long-running-event-threshold=10s"});
  // A fresh cluster: the server's own processes and the agent.
  ASSERT_TRUE(WaitForAll(0, {{"pgsql.processlist.state.null.count", 5},
                             {"pgsql.processlist.state.active.count", 1},
                             {"pgsql.status.xact_active", std::nullopt},
                             {"pgsql.status.max_running_auto_vacuum.time_us", 0},
                             {"pgsql.status.max_running_manual_vacuum.time_us", 0},
                             {"pgsql.status.max_running_vacuum.time_us", 0}}))
      << Log();
  // Without a waiting session the point is left out, not sent as 0 like the vacuum times above.
  EXPECT_FALSE(Seen(0, "pgsql.status.xact_waiting"));
  // Saved together with the clock, so the statements counted later and the seconds they are
  // measured against cover the same stretch.
  const std::string server_log_before = ServerLog();
  const auto window_start = std::chrono::steady_clock::now();

  {
    Session s1(*pg_), s2(*pg_), s3(*pg_);
    for (Session* s : {&s1, &s2, &s3}) s->Start("select pg_sleep(8)");
    const size_t from = Packets();
    ASSERT_TRUE(WaitForAll(from, {{"pgsql.processlist.query." + kSleepId + ".count", 3},
                                  {"pgsql.processlist.query." + kSleepId + ".time_us", {}},
                                  {"pgsql.totals.processlist.query.count", {}},
                                  {"pgsql.totals.processlist.query.time_us", {}}}))
        << Log();
    EXPECT_FALSE(Seen(from, "pgsql.processlist.query." + kSleepId + ".locked"));
    EXPECT_FALSE(Seen(from, "pgsql.status.xact_waiting.timeout_pgsleep"));
  }

  {
    Session s(*pg_);
    s.Start("select pg_sleep(12)");
    s.Wait();
    // Events go out on a tick of their own.
    ASSERT_TRUE(testbed::WaitUntil([&] { return !Events(backend_, "Long Running Query").empty(); },
                                   10s, 200ms))
        << Log();
    std::this_thread::sleep_for(2s);
    auto events = Events(backend_, "Long Running Query");
    ASSERT_EQ(events.size(), 1u) << Log();
    const json& e = events[0];
    EXPECT_EQ(e.value("level", ""), "info");
    EXPECT_EQ(e.value("host", 0), 17);
    EXPECT_EQ(e.value("metric", ""), "host.queries.q." + kSleepId + ".time_us");
    // The id in kSleepId written in decimal: 0x8093eda36931fe83 = 9265010144531578499. It lies
    // above the signed 64-bit range and travels as a string.
    EXPECT_EQ(e.value("digest", ""), "9265010144531578499");
    EXPECT_GT(e.value("duration", 0.0), 10);
    EXPECT_LE(e.value("duration", 0.0), 12);
    const std::string message = e.value("message", "");
    // Ticks are a second apart, so the first one past the threshold can find 10 or 11 whole
    // seconds: a statement first seen at 0.4 s is seen at about 10.4 s, and later if a tick is
    // lost.
    EXPECT_TRUE(message ==
                    "Query " + kSleepId +
                        " on database 'postgres' from user 'postgres' has been running for 10 "
                        "seconds." ||
                message == "Query " + kSleepId +
                               " on database 'postgres' from user 'postgres' has been running "
                               "for 11 seconds.")
        << message;
  }

  const auto locks_start = std::chrono::steady_clock::now();
  ExpectLockPoints();
  const auto now = std::chrono::steady_clock::now();
  const double window = std::chrono::duration<double>(now - window_start).count();
  const double locked = std::chrono::duration<double>(now - locks_start).count();

  // What the server ran for the processlist since the idle samples: one
  // tick statement a second, a lock-metrics statement with each, the
  // blockers statement only while someone waits; all with the prefix.
  const std::string during = ServerLog().substr(server_log_before.size());
  std::istringstream lines(during);
  size_t ticks = 0, lock_metrics = 0, blockers = 0;
  for (std::string line; std::getline(lines, line);) {
    const bool processlist = line.find("pg_stat_activity") != std::string::npos ||
                             line.find("pg_locks") != std::string::npos;
    // Also leaves out the continuation lines of statements that span several lines, which carry no
    // "[postgres] LOG:" header.
    if (!processlist || line.find("[postgres] LOG:  statement: ") == std::string::npos ||
        line.find("e2e") != std::string::npos) {
      continue;
    }
    EXPECT_NE(line.find(std::string("statement: ") + std::string(kPrefix)), std::string::npos)
        << line;
    // Statements are told apart by a piece of text peculiar to each. One with txid_current passes
    // uncounted; anything else that touches these two views fails the test.
    if (line.find("FROM pg_stat_activity WHERE backend_start IS NOT NULL") != std::string::npos) {
      ++ticks;
    } else if (line.find("GROUP BY l.locktype, l.granted") != std::string::npos) {
      ++lock_metrics;
    } else if (line.find("GROUP BY l2.pid") != std::string::npos) {
      ++blockers;
    } else if (line.find("txid_current") == std::string::npos) {
      ADD_FAILURE() << "unexpected processlist statement: " << line;
    }
  }
  // One a second; a loaded machine may lose some.
  EXPECT_GE(static_cast<double>(ticks), window * 0.5) << window;
  EXPECT_LE(static_cast<double>(ticks), window + 3) << window;
  EXPECT_LE(lock_metrics, ticks);
  // The window may cut off the statement that goes with a tick, so up to two may be missing: 30
  // ticks accept 28 to 30.
  EXPECT_GE(lock_metrics + 2, ticks);
  EXPECT_GE(blockers, 1u);
  EXPECT_LE(static_cast<double>(blockers), locked + 3) << "only while sessions wait";
}

TEST_F(ProcesslistAgent, AdministratorCredentialsReadThroughTheHelperFunctions) {
  StartAgent({}, json{{"user", pg_->superuser()},
                      {"pass", pg_->password()},
                      {"host", pg_->host()},
                      {"port", std::to_string(pg_->port())},
                      {"db", "postgres"},
                      {"root", "true"}});
  // The credentials name the superuser, yet the statement must come from role quorlax. Thirteen
  // columns is the width expected of get_processlist() here, and the select list follows from it.
  const std::string tick =
      std::string(kPrefix) +
      "SELECT c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13 FROM quorlax.get_processlist()";
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return ServerLog().find("[quorlax] LOG:  statement: " + tick) != std::string::npos; },
      kWait, 200ms))
      << Log();
  ExpectLockPoints();
  // Read after the lock points were seen, since the blockers function is called only when sessions
  // wait.
  const std::string server = ServerLog();
  EXPECT_NE(server.find("[quorlax] LOG:  statement: " + std::string(kPrefix) +
                        "SELECT c1,c2 FROM quorlax.get_blockers("),
            std::string::npos);
  EXPECT_NE(server.find("[quorlax] LOG:  statement: " + std::string(kPrefix) +
                        "SELECT c1 AS locktype, c2 AS granted, c3 AS cnt, c4 AS tw FROM "
                        "quorlax.get_lockmetrics_v2()"),
            std::string::npos);
}

TEST_F(ProcesslistAgent, RoleWithoutRightsWarnsOnce) {
  ASSERT_EQ(pg_->Psql("CREATE ROLE plain LOGIN PASSWORD 'plain'"), 0);
  StartAgent({}, json{{"user", "plain"},
                      {"pass", "plain"},
                      {"host", pg_->host()},
                      {"port", std::to_string(pg_->port())},
                      {"db", "postgres"}});
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return !Events(backend_, "PostgreSQL User Lacks Privileges").empty(); }, kWait, 200ms))
      << Log();
  std::string feature_state, feature_extra;
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        for (const auto& r : backend_.requests()) {
          if (r.method != "POST" || r.path != "/v2/hosts/17/agents/qx-pgsql-metrics/features")
            continue;
          // With `false` as the third argument a malformed body yields a discarded value instead
          // of an exception; that is not an array, so the request is skipped.
          json body = json::parse(r.body, nullptr, false);
          if (!body.is_array()) continue;
          for (const auto& f : body) {
            if (f.value("name", "") != "DB Processlist") continue;
            feature_state = f.value("state", "");
            feature_extra = f.value("extra", "");
          }
        }
        // Later requests overwrite what earlier ones reported, so the newest state decides.
        return feature_state == "SetupRequired";
      },
      kWait, 200ms))
      << Log();
  EXPECT_EQ(feature_extra, kPrivilegesMessage);
  // Leaves time for several ticks, in which a repeated warning would show.
  std::this_thread::sleep_for(3s);
  auto events = Events(backend_, "PostgreSQL User Lacks Privileges");
  size_t processlist_events = 0;
  for (const auto& e : events) processlist_events += e.value("message", "") == kPrivilegesMessage;
  EXPECT_EQ(processlist_events, 1u);
  EXPECT_EQ(Count(Log(), "[WARN] pid["), 1u) << Log();
  EXPECT_EQ(Count(Log(), "] " + kPrivilegesMessage), 1u) << Log();
  // Not even the probe ran.
  std::istringstream server(ServerLog());
  for (std::string line; std::getline(server, line);) {
    // Limited to this role, because the log of the shared cluster also holds the processlist
    // statements of other tests.
    if (line.find("[plain] LOG:  statement: ") == std::string::npos) continue;
    EXPECT_EQ(line.find("pg_stat_activity"), std::string::npos) << line;
    EXPECT_EQ(line.find("get_processlist"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qx::main
