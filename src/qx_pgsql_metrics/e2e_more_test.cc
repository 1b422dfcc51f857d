// More of the program as its users run it: the binary aggregator format,
// the statements it runs on the server, settings changes, server restarts,
// feature registration, the statements-mode start-up check and the on-host
// sample link. Tests that change or
// restart the server start a cluster of their own.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/fake_aggregator.h"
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

// Drives the agent binary through longer scenarios and reads the results from three places:
// datagrams at the aggregator, requests at the fake backend, and the logs of agent and server.
// AgentMoreTest holds the peers and the polling helpers; its subclasses add a database per test or
// a Go peer built once per suite. A test that needs other server settings or a restart calls
// OwnCluster before StartAgent, and the others use the shared cluster. Where an event must occur
// exactly once, the test waits for it, sleeps, then counts.
constexpr auto kWait = 60s;

// Every features publish the backend received, in order, by feature name.
std::vector<std::map<std::string, json>> FeaturePublishes(const testbed::FakeHttps& backend) {
  std::vector<std::map<std::string, json>> out;
  for (const auto& r : backend.requests()) {
    if (r.method != "POST" || r.path != "/v2/hosts/17/agents/qx-pgsql-metrics/features") continue;
    // Parsed without exceptions: a malformed body yields a discarded value, which is not an array
    // and is skipped by the next line.
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_array()) continue;
    auto& states = out.emplace_back();
    // A name listed twice in one publish keeps its last entry. The reference `states` stays valid
    // here because `out` does not grow until the next request.
    for (const auto& f : body) states[f.value("name", "")] = f;
  }
  return out;
}

class AgentMoreTest : public ::testing::Test {
 protected:
  AgentMoreTest() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    testutil::AnswerAsEmptyAccount(backend_);
    aggr_ = testutil::UdpAggregator();
    log_ = dir_.path() + "/agent.log";
  }

  // A cluster of this test's own, for tests that change or restart it.
  testbed::PgCluster* OwnCluster(const testbed::PgOptions& opts = {}) {
    std::string error;
    // The fixture keeps ownership; the returned pointer is good until the next call or the end of
    // the test. ADD_FAILURE does not stop the test, so callers must check for null before they go
    // on.
    own_ = testbed::PgCluster::Start(opts, &error);
    if (!own_) ADD_FAILURE() << error;
    return own_.get();
  }

  // Port and password come from the same cluster object, be it the shared one or the test's own.
  // No protocol flag is preset; the tests pass --aggr-bin-proto themselves.
  void StartAgent(const testbed::PgCluster& pg, const std::vector<std::string>& extra) {
    ::setenv("PGPASSWORD", pg.password().c_str(), 1);
    std::vector<std::string> args =
        testutil::AgentArgs(QX_PGSQL_METRICS_BIN, backend_, pg.port(), *aggr_, dir_.path(), {});
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testbed::Process::Start(args, log_);
  }

  std::string Log() const { return ReadFile(log_); }

  // Text lines received from packet `from` on.
  std::string Received(size_t from = 0) const {
    std::string all;
    auto packets = aggr_->Packets();
    // With from = 40 and 43 packets, packets 40 to 42 are joined; a `from` at or past the end
    // gives an empty string.
    for (size_t i = from; i < packets.size(); ++i) all += packets[i].bytes;
    return all;
  }

  // Serves as the sign that the agent is connected and reading the server. A caller that needs
  // fresh proof passes the packet count of that moment, so that older lines do not count.
  bool WaitForTxid(size_t from = 0) {
    return testbed::WaitUntil(
        [&] { return Received(from).find("17 pgsql.status.txid ") != std::string::npos; }, kWait,
        200ms);
  }

  void TearDown() override {
    if (std::getenv("QX_E2E_SHOW_LOG")) std::cerr << Log();
  }

  testbed::FakeHttps backend_;
  std::unique_ptr<aggregator::fake::FakeAggregator> aggr_;
  testbed::TempDir dir_;
  std::string log_;
  std::unique_ptr<testbed::PgCluster> own_;
  testbed::Process agent_;  // stopped before the cluster goes away
};

TEST_F(AgentMoreTest, BinaryModeSendsTheServerPointsInSmallDatagrams) {
  StartAgent(testbed::PgCluster::Shared(), {"--aggr-bin-proto=true"});
  std::set<std::string> names;
  // Problems are collected rather than asserted inside the lambda, so that one run reports the bad
  // datagrams together, with their sizes or errors.
  std::string bad;
  // Kept across polls: Packets() returns the earlier datagrams again each time, and each is to be
  // decoded once.
  size_t seen = 0;
  auto decode_new = [&] {
    auto packets = aggr_->Packets();
    for (; seen < packets.size(); ++seen) {
      const std::string& bytes = packets[seen].bytes;
      // The sender probes the address with an empty write before it starts.
      if (bytes.empty()) continue;
      if (bytes.size() > 508) bad += "datagram of " + std::to_string(bytes.size()) + " bytes\n";
      auto d = aggregator::fake::Decode(bytes);
      if (!d.ok()) {
        bad += "undecodable datagram: " + d.error().message() + "\n";
        continue;
      }
      if (d->host != 17) bad += "datagram for host " + std::to_string(d->host) + "\n";
      // Name and type form one key, such as "pgsql.status.txid g", so a point sent with another
      // type does not satisfy the wait below.
      for (const auto& p : d->points) names.insert(p.name + " " + p.type);
    }
  };
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        decode_new();
        return names.count("pgsql.status.txid g") &&
               names.count("agents.qx_pgsql_metrics.metrics_sent.count c") &&
               names.count("pgsql.status.questions d") &&
               names.count("pgsql.status.buffers_alloc d");
      },
      kWait, 200ms))
      << Log() << "\npoints: " << testing::PrintToString(names);
  EXPECT_EQ(bad, "");
  EXPECT_GT(seen, 1u);
}

TEST_F(AgentMoreTest, ClearsTheStatisticsSnapshotEverySecond) {
  testbed::PgOptions opts;
  // Makes the server write the text of each statement to its log, which is where the test counts
  // the agent's calls.
  opts.settings = {{"log_statement", "all"}};
  ASSERT_NE(OwnCluster(opts), nullptr);
  testbed::PgCluster& pg = *own_;
  StartAgent(pg, {"--aggr-bin-proto=false"});
  ASSERT_TRUE(WaitForTxid()) << Log();
  const std::string clear = "/*qxopts=sampleexplain*/ SELECT pg_stat_clear_snapshot()";
  // Taken after the first metrics, so calls made during start-up are left out. With 5 before and
  // 11 after the sleep, `during` is 6, inside the range of 3 to 8.
  const size_t before = Count(ReadFile(pg.log_path()), clear);
  std::this_thread::sleep_for(6s);
  const size_t during = Count(ReadFile(pg.log_path()), clear) - before;
  // One per second; a loaded machine may lose a tick or two.
  EXPECT_GE(during, 3u) << ReadFile(pg.log_path());
  EXPECT_LE(during, 8u) << ReadFile(pg.log_path());
}

TEST_F(AgentMoreTest, SettingsChangeIsOneEventAndReachesTheHostVariables) {
  ASSERT_NE(OwnCluster(), nullptr);
  testbed::PgCluster& pg = *own_;
  StartAgent(pg, {"--aggr-bin-proto=false"});
  // True once any variables upload so far carried the value. Earlier uploads stay in the list, so
  // each step has to wait for a value that was not sent before.
  auto work_mem_sent = [&](const std::string& value) {
    for (const auto& r : backend_.requests()) {
      if (r.method != "PUT" || r.path != "/v2/hosts/17/variables") continue;
      json body = json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("work_mem", "") == value) return true;
    }
    return false;
  };
  // The first capture is no change; its variables show the old value.
  ASSERT_TRUE(testbed::WaitUntil([&] { return work_mem_sent("4MB"); }, kWait, 200ms)) << Log();
  ASSERT_EQ(pg.Psql("ALTER SYSTEM SET work_mem = '8MB'"), 0);
  ASSERT_EQ(pg.Psql("SELECT pg_reload_conf()"), 0);
  ASSERT_TRUE(testbed::WaitUntil([&] { return work_mem_sent("8MB"); }, kWait, 200ms)) << Log();
  // Events go out on a tick of their own: give a second one time to show.
  std::this_thread::sleep_for(3s);
  auto changes = Events(backend_, "Database Configuration Change");
  ASSERT_EQ(changes.size(), 1u) << Log();
  EXPECT_EQ(changes[0].value("message", ""), "work_mem: '4MB' -> '8MB'");
  EXPECT_EQ(changes[0].value("host", 0), 17);
}

TEST_F(AgentMoreTest, FeaturesReachTheBackendWithTheirFirstStates) {
  StartAgent(testbed::PgCluster::Shared(), {"--aggr-bin-proto=false"});
  ASSERT_TRUE(testbed::WaitUntil([&] { return !FeaturePublishes(backend_).empty(); }, kWait, 200ms))
      << Log();
  const auto publishes = FeaturePublishes(backend_);
  std::map<std::string, std::string> states;
  for (const auto& [name, f] : publishes[0]) states[name] = f.value("state", "");
  // Connected and collecting; the parts this agent does not have (or was
  // not asked for) say so from the start.
  EXPECT_EQ(states["DB Connection"], "Ok") << Log();
  EXPECT_EQ(states["Query Metrics"], "Disabled");
  EXPECT_EQ(states["Explain Query Samples"], "Initializing");  // nothing explained yet
  EXPECT_EQ(states["CloudWatch Metrics"], "Unsupported");
  // count leaves the map alone, while states[...] would insert an empty entry and make a missing
  // feature look present; so presence is tested before the value is read.
  EXPECT_TRUE(states.count("Query Samples"));
  // The superuser may read every session: the processlist runs.
  ASSERT_TRUE(states.count("DB Processlist"));
  EXPECT_TRUE(states["DB Processlist"] == "Initializing" || states["DB Processlist"] == "Ok")
      << states["DB Processlist"];
}

TEST_F(AgentMoreTest, ServerRestartIsOneEventAndTheAgentReconnects) {
  ASSERT_NE(OwnCluster(), nullptr);
  testbed::PgCluster& pg = *own_;
  StartAgent(pg, {"--aggr-bin-proto=false"});
  ASSERT_TRUE(WaitForTxid()) << Log();
  // The uptime before the restart must be clearly above the one after it.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        std::string out;
        pg.Psql("SELECT extract(epoch from now() - pg_postmaster_start_time()) > 8", &out);
        return out.find('t') != std::string::npos;
      },
      kWait, 500ms));
  // Holds the restart back until the agent has logged its starting uptime, so that it has a value
  // of the old server to compare the new one with.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Log().find("Starting uptime:") != std::string::npos; }, kWait))
      << Log();
  std::string out;
  // Fast mode ends open sessions, the agent's included, instead of waiting for them; -w with -t 60
  // waits up to 60 seconds for the server to be up again. pg_ctl refuses to run as root, so under
  // root it is run as postgres.
  ASSERT_EQ(testbed::RunProgram({testbed::PgBinDir() + "/pg_ctl", "-D", pg.data_dir(), "-l",
                                 pg.log_path(), "-m", "fast", "-w", "-t", "60", "restart"},
                                &out, ::geteuid() == 0 ? "postgres" : ""),
            0)
      << out;
  // Taken once the server is back: if 120 packets have come by now, WaitForTxid looks from index
  // 120 on and ignores those that came before.
  const size_t after = aggr_->PacketCount();
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return !Events(backend_, "Database Server Restart").empty(); }, kWait, 200ms))
      << Log();
  ASSERT_TRUE(WaitForTxid(after)) << Log();
  std::this_thread::sleep_for(3s);
  auto restarts = Events(backend_, "Database Server Restart");
  ASSERT_EQ(restarts.size(), 1u) << Log();
  EXPECT_EQ(restarts[0].value("metric", ""), "pgsql.status.uptime");
  EXPECT_TRUE(restarts[0].value("message", "").starts_with("uptime ")) << restarts[0].dump();
  // Metrics keep coming once the agent is back.
  const size_t later = aggr_->PacketCount();
  // A new starting index demands one more txid line, since the one found above already lies behind
  // `after`.
  EXPECT_TRUE(WaitForTxid(later)) << Log();
}

// Statements mode on a server that cannot give statement statistics: the
// check says why once, and both statement features say what is missing.
TEST_F(AgentMoreTest, StatementsModeWithoutTheLibraryNeedsSetup) {
  testbed::PgOptions opts;
  // The server starts without the library, so the library's parameters are unknown to it; this
  // gives the "unrecognized configuration parameter" error checked below.
  opts.stat_statements = false;
  ASSERT_NE(OwnCluster(opts), nullptr);
  StartAgent(*own_, {"--aggr-bin-proto=false", "--enable-stat-stmts"});
  auto query_metrics_published = [&] {
    auto all = FeaturePublishes(backend_);
    return !all.empty() && all.back()["Query Metrics"].value("state", "") == "SetupRequired";
  };
  ASSERT_TRUE(testbed::WaitUntil(query_metrics_published, kWait, 200ms)) << Log();
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return !Events(backend_, "PostgreSQL User Lacks Privileges").empty(); }, kWait, 200ms))
      << Log();
  std::this_thread::sleep_for(2s);
  auto events = Events(backend_, "PostgreSQL User Lacks Privileges");
  ASSERT_EQ(events.size(), 1u) << Log();
  EXPECT_TRUE(events[0]
                  .value("message", "")
                  .starts_with("failed to find pg_stat_statements installed on server. Agent "
                               "will be unable to fetch query data. If you want to set it up see "
                               "https://"))
      << events[0].dump();
  // Copies the map out, because the vector it comes from is a temporary.
  auto features = FeaturePublishes(backend_).back();
  EXPECT_EQ(features["Query Metrics"].value("severity", ""), "error");
  // The feature points to its event by uuid. The different defaults keep the comparison from
  // passing when both fields are missing: "" is not "-".
  EXPECT_EQ(features["Query Metrics"].value("extra", ""), events[0].value("uuid", "-"));
  EXPECT_EQ(features["Query Samples"].value("state", ""), "SetupRequired");
  EXPECT_EQ(features["Query Samples"].value("extra", ""), "Sampling requires pg_stat_statements");
  const std::string log = Log();
  EXPECT_NE(log.find("[WARN] pid["), std::string::npos);
  EXPECT_NE(log.find("error checking whether pg_stat_statements is available: pq: unrecognized "
                     "configuration parameter \"pg_stat_statements.track\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pg_stat_statements failed checks; off-host query metrics are disabled"),
            std::string::npos);
}

// A database of the shared cluster for one test, which the agent uses.
class StatementsDatabaseTest : public AgentMoreTest {
 protected:
  void Use(const std::string& setup) {
    testbed::PgCluster& pg = testbed::PgCluster::Shared();
    // Tests in this process share the name, so a database left by an earlier one is removed first;
    // FORCE also ends sessions still open in it.
    pg.Psql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    ASSERT_EQ(pg.Psql("CREATE DATABASE " + name_), 0);
    if (!setup.empty()) {
      ASSERT_EQ(pg.Psql(setup, nullptr, name_), 0);
    }
    ::setenv("PGDATABASE", name_.c_str(), 1);
    // PGDATABASE is set just around the start: the child takes it from the environment, and
    // removing it afterwards keeps later programs of this process off this database.
    StartAgent(pg, {"--aggr-bin-proto=false", "--enable-stat-stmts"});
    ::unsetenv("PGDATABASE");
  }
  // The order matters: the agent's log is printed if asked for, then the agent is stopped so that
  // it cannot reconnect, and then the database is dropped.
  void TearDown() override {
    AgentMoreTest::TearDown();
    agent_.Stop();
    testbed::PgCluster::Shared().Psql("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  // The process id keeps test processes that run at the same time apart; process 4242 uses
  // stmts_4242.
  const std::string name_ = "stmts_" + std::to_string(::getpid());
};

TEST_F(StatementsDatabaseTest, WithoutTheExtensionTheCheckSaysSo) {
  Use("");
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return !Events(backend_, "PostgreSQL User Lacks Privileges").empty(); }, kWait, 200ms))
      << Log();
  auto events = Events(backend_, "PostgreSQL User Lacks Privileges");
  EXPECT_TRUE(events[0]
                  .value("message", "")
                  .starts_with("pg_stat_statements extension is not enabled. Agent will be unable "
                               "to fetch query data."))
      << events[0].dump();
  EXPECT_NE(Log().find("pg_stat_statements metrics not available: pq: relation "
                       "\"pg_stat_statements\" does not exist"),
            std::string::npos)
      << Log();
}

TEST_F(StatementsDatabaseTest, WithTheExtensionTheCheckPassesWithoutReadingTexts) {
  // Set on the database, so only sessions opened in it afterwards log their statements because of
  // it, the agent's among them.
  Use("CREATE EXTENSION pg_stat_statements; ALTER DATABASE " + name_ +
      " SET log_statement = 'all'");
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Log().find("using pg_stat_statements for query metrics") != std::string::npos; },
      kWait))
      << Log();
  ASSERT_TRUE(WaitForTxid()) << Log();
  const std::string server_log = ReadFile(testbed::PgCluster::Shared().log_path());
  // Each search starts at the previous hit, so the three statements must occur in this order, not
  // merely somewhere in the log. The ASSERT inside the loop stops the test before a failed search
  // could serve as the next start.
  size_t at = 0;
  for (const char* statement :
       {"/*qxopts=sampleexplain*/ SHOW pg_stat_statements.track",
        "/*qxopts=sampleexplain*/  SELECT count(*) FROM quorlax.get_stat_statements()",
        "/*qxopts=sampleexplain*/ SELECT count(*) FROM (SELECT 1 FROM pg_stat_statements LIMIT "
        "0) s"}) {
    at = server_log.find(statement, at);
    ASSERT_NE(at, std::string::npos) << statement << "\n" << server_log;
  }
  EXPECT_TRUE(Events(backend_, "PostgreSQL User Lacks Privileges").empty());
  EXPECT_EQ(Log().find("failed checks"), std::string::npos) << Log();
}

// Statements mode end to end: rates of a statement reach the aggregator,
// the per-tick read reads no text, and "Query Metrics" follows its check-in.
TEST_F(StatementsDatabaseTest, StatementRatesReachTheAggregator) {
  Use("CREATE EXTENSION pg_stat_statements; ALTER DATABASE " + name_ +
      " SET log_statement = 'all'");
  auto received = [&](const std::string& part) {
    return testbed::WaitUntil([&] { return Received().find(part) != std::string::npos; }, kWait,
                              200ms);
  };
  // The probes wait for this metric, which shows that statement reading is under way.
  ASSERT_TRUE(received("17 agents.qx_pgsql_metrics.queries.tracked_count ")) << Log();
  testbed::PgCluster& pg = testbed::PgCluster::Shared();
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "SELECT 1 AS qx_e2e_probe; ";
  // One first call puts the statement into pg_stat_statements. The 30 calls that follow raise its
  // count from 1 to 31, a growth that can be sent as a rate.
  pg.Psql("SELECT 1 AS qx_e2e_probe", nullptr, name_);
  std::this_thread::sleep_for(2s);  // tracked first, so that the next calls are a rate
  pg.Psql(thirty, nullptr, name_);
  for (const char* part : {"17 host.queries.q.", "17 host.totals.queries.tput ",
                           "17 host.verbs.select.tput ", "17 host.users.postgres.tput "}) {
    EXPECT_TRUE(received(part)) << part << "\n" << Received();
  }
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        auto all = FeaturePublishes(backend_);
        return !all.empty() && all.back()["Query Metrics"].value("state", "") == "Ok";
      },
      kWait, 200ms))
      << Log();
  const std::string server_log = ReadFile(pg.log_path());
  // The argument false makes pg_stat_statements leave out the query texts, so this call in the log
  // shows a read without them.
  EXPECT_NE(server_log.find("pg_stat_statements(false)"), std::string::npos);
  EXPECT_NE(server_log.find("total_exec_time"), std::string::npos);
  EXPECT_NE(Log().find("using pg_stat_statements for query metrics; optimization=cpu "
                       "statStmtsSleepTime=5m0s"),
            std::string::npos)
      << Log();
}

// The query-capture agent on this host, as a Go program speaking the link.
class SamplePeerTest : public AgentMoreTest {
 protected:
  // Built once for the suite, not per test. The directory hangs on a static pointer because gtest
  // calls these hooks without a fixture object; TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    build_ = new testbed::TempDir();
    std::string out;
    int rc = testbed::BuildGoProgram(std::string(QX_SAMPLELINK_TESTDATA) + "/sample_peer.go",
                                     build_->path(), "sample_peer", &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() { delete build_; }
  static testbed::TempDir* build_;
};
testbed::TempDir* SamplePeerTest::build_ = nullptr;

TEST_F(SamplePeerTest, EmptySampleTextReachesTheBackendWithItsReason) {
  StartAgent(testbed::PgCluster::Shared(), {"--aggr-bin-proto=false"});
  const std::string socket = dir_.path() + "/run/qx-pgsql-metrics_17/ipc";
  struct stat st;
  // A peer started before the socket exists would find nothing to connect to.
  ASSERT_TRUE(testbed::WaitUntil([&] { return ::stat(socket.c_str(), &st) == 0; }, kWait)) << Log();
  std::string out;
  // Sends query 1 with a text that is just an empty SQL comment. The sample must still be
  // forwarded, with a null text and the reason text-empty.
  ASSERT_EQ(testbed::RunProgram({build_->path() + "/sample_peer", socket, "1", "/**/"}, &out), 0)
      << out;
  json sample;
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        for (const auto& r : backend_.requests()) {
          if (r.method != "POST" || r.path != "/v2/queries/samples") continue;
          json body = json::parse(r.body, nullptr, false);
          if (body.is_array() && !body.empty()) {
            sample = body[0];
            return true;
          }
        }
        return false;
      },
      kWait, 200ms))
      << Log();
  EXPECT_EQ(sample.value("query", ""), "1");
  EXPECT_TRUE(sample["text"].is_null()) << sample.dump();
  EXPECT_EQ(sample.value("textEmptyReason", ""), "text-empty") << sample.dump();
}

// The query-capture agent reading the server facts the agent offers it.
class FactsPeerTest : public AgentMoreTest {
 protected:
  static void SetUpTestSuite() {
    build_ = new testbed::TempDir();
    std::string out;
    int rc = testbed::BuildGoProgram(std::string(QX_LINK_TESTDATA) + "/sniffer.go", build_->path(),
                                     "sniffer", &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() { delete build_; }
  static testbed::TempDir* build_;
};
testbed::TempDir* FactsPeerTest::build_ = nullptr;

TEST_F(FactsPeerTest, SlowQueryThresholdReachesThePeer) {
  testbed::PgOptions opts;
  opts.settings = {{"log_min_duration_statement", "250"}};
  testbed::PgCluster* pg = OwnCluster(opts);
  ASSERT_NE(pg, nullptr);
  StartAgent(*pg, {"--aggr-bin-proto=false"});
  const std::string socket = dir_.path() + "/run/qx-pgsql-metrics_17/ipc";
  struct stat st;
  ASSERT_TRUE(testbed::WaitUntil([&] { return ::stat(socket.c_str(), &st) == 0; }, kWait)) << Log();
  // The fact is offered once every 60 ticks; the peer waits for one.
  std::string out;
  // timeout ends a peer that gets no fact in time, with a non-zero status that fails the
  // assertion. At one tick per second, 150 seconds leave room for two rounds of 60.
  ASSERT_EQ(testbed::RunProgram(
                {"timeout", "150", build_->path() + "/sniffer", "read", socket, "1"}, &out),
            0)
      << out << Log();
  EXPECT_NE(out.find(" log_min_duration_statement 250"), std::string::npos) << out;
}

}  // namespace
}  // namespace qx::main
