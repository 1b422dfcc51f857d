// The program as its users run it: against the test bed's PostgreSQL, a
// fake backend and a UDP listener standing in for the aggregator.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/aggregator/fake_aggregator.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/e2e_peers.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
#include "testbed/pg.h"

namespace qx::main {
namespace {

using testutil::ReadFile;

using namespace std::chrono_literals;

// Each test gets its own backend, aggregator and temporary directory, while the PostgreSQL cluster
// is shared through PgCluster::Shared(). The tests start the real binary with Args() and judge it
// from outside: by its output, its exit status, the requests in backend_ and the datagrams in
// aggr_.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    testutil::AnswerAsEmptyAccount(backend_);
    aggr_ = testutil::UdpAggregator();
  }

  // The test's own flags go last because a test may repeat one: the connection-loop test passes
  // --fetch-config=true and another --binding after the values AgentArgs has set, and relies on
  // the later ones winning.
  std::vector<std::string> Args(const std::vector<std::string>& extra) {
    testbed::PgCluster& pg = testbed::PgCluster::Shared();
    // The binary protocol is turned off so that Received() can be searched for metric names as
    // plain text.
    std::vector<std::string> args = testutil::AgentArgs(
        QX_PGSQL_METRICS_BIN, backend_, pg.port(), *aggr_, dir_.path(), {"--aggr-bin-proto=false"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Text lines received so far.
  std::string Received() const {
    std::string all;
    for (const auto& p : aggr_->Packets()) all += p.bytes;
    return all;
  }

  testbed::FakeHttps backend_;
  std::unique_ptr<aggregator::fake::FakeAggregator> aggr_;
  testbed::TempDir dir_;
};

TEST_F(AgentTest, SendsServerMetricsEverySecondAndStopsOnInterrupt) {
  ::setenv("PGPASSWORD", testbed::PgCluster::Shared().password().c_str(), 1);
  const std::string log = dir_.path() + "/agent.log";
  testbed::Process agent = testbed::Process::Start(Args({}), log);
  // The two metrics may arrive in either order, so each poll searches everything received so far.
  // The leading 17 is the --host-id that AgentArgs passes.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        std::string r = Received();
        return r.find("17 pgsql.status.txid ") != std::string::npos &&
               r.find("17 agents.qx_pgsql_metrics.metrics_sent.count ") != std::string::npos;
      },
      60s, 200ms))
      << ReadFile(log) << "\nreceived:\n"
      << Received();
  // On-host: the link's socket is there, private to the agent's user.
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() + "/run/qx-pgsql-metrics_17/ipc").c_str(), &st), 0)
      << ReadFile(log);
  // st_mode also holds the file type; the mask leaves the permission bits, and 0700 gives access
  // to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::kill(agent.pid(), SIGINT);
  // The process must be gone before the checks below, since its closing log line is written on the
  // way out.
  ASSERT_TRUE(testbed::WaitUntil([&] { return !agent.running(); }, 15s)) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find(
                "qx-pgsql-metrics version 1.7.919 exiting on interrupt [event:sent] [extra:clean]"),
            std::string::npos)
      << ReadFile(log);
  if (std::getenv("QX_E2E_SHOW_LOG")) std::cerr << ReadFile(log);
  // The backend saw the start-up check-in and event.
  bool checkin = false, startup = false;
  for (const auto& r : backend_.requests()) {
    // A hit is carried over to later requests, so neither their order nor extra requests matter.
    checkin = checkin || r.path == "/v2/hosts/17/agents/qx-pgsql-metrics/checkin";
    startup =
        startup || (r.path == "/v2/events" && r.body.find("Agent Startup") != std::string::npos);
  }
  EXPECT_TRUE(checkin);
  EXPECT_TRUE(startup);
}

TEST_F(AgentTest, BothOffHostSourcesIsFatalBeforeConnecting) {
  std::string out;
  auto args = Args({"--enable-stat-stmts", "--slow-log-source=local"});
  // Status 1 is kExitFatal, the status of a fatal logger call.
  EXPECT_EQ(testbed::RunProgram(args, &out), 1);
  EXPECT_NE(out.find("Off-host mode: both pg_stat_statements and slow-log flags are enabled. Only "
                     "one ingestion "
                     "method is allowed."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("connected to PostgreSQL"), std::string::npos);
}

TEST_F(AgentTest, InterruptDuringTheConnectionLoopEndsCleanly) {
  // Nothing listens on the binding and the backend's credentials are empty:
  // with the stored configuration in use, the loop keeps trying.
  std::vector<std::string> args =
      Args({"--fetch-config=true", "--binding=127.0.0.1:" + std::to_string(testbed::FreePort())});
  const std::string log = dir_.path() + "/agent2.log";
  testbed::Process agent = testbed::Process::Start(args, log);
  ASSERT_TRUE(
      testbed::WaitUntil([&] { return ReadFile(log).find("checkin") != std::string::npos; }, 30s))
      << ReadFile(log);
  // A check-in in the log only shows that start-up is under way; the pause gives the program time
  // to reach the connection loop.
  std::this_thread::sleep_for(500ms);
  ::kill(agent.pid(), SIGINT);
  ASSERT_TRUE(testbed::WaitUntil([&] { return !agent.running(); }, 15s)) << ReadFile(log);
  // The exit hook ends the loop by closing cancel_connect_to_db, then waits until Run() closes
  // exited_connect_to_db. A loop that ignored the cancel would hold up the exit past the 15 s
  // wait.
  EXPECT_NE(ReadFile(log).find("exiting on interrupt [event:sent]"), std::string::npos)
      << ReadFile(log);
}

}  // namespace
}  // namespace qx::main
