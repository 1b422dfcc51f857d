// The program against the kinds of host it meets: a lone PostgreSQL
// primary (its role in the backend's host configuration, size metrics),
// settings capture switched off with a role that may not read sizes, a
// size read that is always too slow, and a PgBouncer alone.
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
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

using testutil::ReadFile;

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 60s;

class HostsTest : public ::testing::Test {
 protected:
  HostsTest() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    testutil::AnswerAsEmptyAccount(backend_);
    aggr_ = testutil::UdpAggregator();
    log_ = dir_.path() + "/agent.log";
  }
  void TearDown() override {
    if (std::getenv("QX_E2E_SHOW_LOG")) std::cerr << Log();
  }

  // The password goes through the environment of this process, so it has to be set before the
  // child is started. Flags of the test follow the common ones.
  void StartAgent(int port, const std::vector<std::string>& extra) {
    ::setenv("PGPASSWORD", testbed::PgCluster::Shared().password().c_str(), 1);
    // Text protocol rather than binary, because Received and Has search the datagrams as plain
    // strings.
    std::vector<std::string> args = testutil::AgentArgs(
        QX_PGSQL_METRICS_BIN, backend_, port, *aggr_, dir_.path(), {"--aggr-bin-proto=false"});
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testbed::Process::Start(args, log_);
  }
  std::string Log() const { return ReadFile(log_); }
  std::string Received() const {
    std::string all;
    for (const auto& p : aggr_->Packets()) all += p.bytes;
    return all;
  }
  // The space after the name makes the match exact at its end: pgsql.status.txid is not found in a
  // line for a longer name that begins the same way.
  bool Has(const std::string& received, const std::string& metric) const {
    return received.find("17 " + metric + " ") != std::string::npos;
  }
  // The host configurations written, in order.
  std::vector<json> HostConfigs() const {
    // json::parse throws on a malformed body here, so a broken configuration fails the test
    // instead of being skipped.
    std::vector<json> out;
    for (const auto& r : backend_.requests()) {
      if (r.method == "PUT" && r.path == "/v2/hosts/17/config") out.push_back(json::parse(r.body));
    }
    return out;
  }
  std::vector<json> Events(const std::string& type) const {
    return testutil::Events(backend_, type);
  }
  bool LogHas(const std::string& part) const { return Log().find(part) != std::string::npos; }

  testbed::FakeHttps backend_;
  std::unique_ptr<aggregator::fake::FakeAggregator> aggr_;
  testbed::TempDir dir_;
  std::string log_;
  // Declared last, hence destroyed first: the agent goes before the log directory, the aggregator
  // and the backend it uses.
  testbed::Process agent_;
};

TEST_F(HostsTest, LonePrimaryReportsItsRoleAndSizesEverySecond) {
  StartAgent(testbed::PgCluster::Shared().port(), {});
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return LogHas("current role: postgres/PRIMARY, serving 0 secondaries"); }, kWait,
      200ms))
      << Log();
  ASSERT_TRUE(testbed::WaitUntil([&] { return !HostConfigs().empty(); }, 10s));
  EXPECT_EQ(HostConfigs().at(0), json({{"role", "postgres"}, {"replica-state", "PRIMARY"}}));
  // Sizes every second, read once per ten.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        // Counts on one copy of the text, so the offsets stay valid while packets arrive.
        // Searching again from `at + 1` steps past the last hit; hits at 0, 400 and 900 give n =
        // 3.
        size_t n = 0;
        const std::string r = Received();
        for (size_t at = r.find("17 host.dbs.template?.total_length "); at != std::string::npos;
             at = r.find("17 host.dbs.template?.total_length ", at + 1)) {
          ++n;
        }
        return n >= 3;
      },
      kWait, 200ms))
      << Log();
  EXPECT_TRUE(LogHas("unable to find func get_tablesizes():")) << Log();
  // Either outcome passes: the size of this index was sent, or the log tells that the function for
  // index sizes was not found.
  EXPECT_TRUE(Has(Received(), "host.indexes.pg_stat_statements_pkey.total_length") ||
              LogHas("unable to find func get_indexsizes():"));
}

TEST_F(HostsTest, NoSettingsCaptureAndARoleWithoutSizes) {
  StartAgent(testbed::PgCluster::Shared().port(), {"--show-variables=0", "--pg-role=heroku"});
  ASSERT_TRUE(testbed::WaitUntil([&] { return !HostConfigs().empty(); }, kWait, 200ms)) << Log();
  // With these flags the replica state stays empty, where the test above gets PRIMARY from the
  // same server.
  EXPECT_EQ(HostConfigs().at(0), json({{"role", "postgres"}, {"replica-state", ""}}));
  EXPECT_TRUE(LogHas("SHOW ALL is disabled"));
  EXPECT_TRUE(LogHas("metrics on schema and table sizes not available for heroku")) << Log();
  // The entry went on past the replication start-up.
  ASSERT_TRUE(
      testbed::WaitUntil([&] { return Has(Received(), "pgsql.status.txid"); }, kWait, 200ms));
  // Meaningful only after the txid line above, which shows that metrics are flowing.
  EXPECT_FALSE(Has(Received(), "host.tables.other.total_length"));
}

TEST_F(HostsTest, ASizeReadAlwaysTooSlowIsOneEventAndNoSizes) {
  StartAgent(testbed::PgCluster::Shared().port(), {"--time-size-abort=1us"});
  ASSERT_TRUE(
      testbed::WaitUntil([&] { return Events("Size Metrics Aborted").size() >= 2; }, kWait, 200ms))
      << Log();
  // Gives a third event time to appear; without the pause the exact count below would be taken too
  // early.
  std::this_thread::sleep_for(2s);
  std::vector<std::string> messages;
  for (const auto& e : Events("Size Metrics Aborted")) {
    EXPECT_EQ(e.value("level", ""), "warn");
    messages.push_back(e.value("message", ""));
  }
  ASSERT_EQ(messages.size(), 2u) << "one of each collector, which then stops";
  // The two collectors report in no fixed order; sorting puts the text that begins with A before
  // the one with P.
  std::sort(messages.begin(), messages.end());
  EXPECT_TRUE(
      messages[0].starts_with("Action \"Delay reading index size metrics\" completed after "))
      << messages[0];
  EXPECT_TRUE(messages[1].starts_with("Poll time exceeded, lasting ")) << messages[1];
  EXPECT_TRUE(messages[1].ends_with(". Disabling table size metrics")) << messages[1];
  const std::string r = Received();
  EXPECT_FALSE(Has(r, "host.dbs.template?.total_length"));
  EXPECT_TRUE(r.find(" host.indexes.") == std::string::npos);
}

TEST_F(HostsTest, PgBouncerAloneReportsItsPoolsAndStatistics) {
  std::string error;
  auto bouncer = testbed::PgBouncer::Start(testbed::PgCluster::Shared(), &error);
  ASSERT_TRUE(bouncer) << error;
  StartAgent(bouncer->port(), {"--enable-stat-stmts"});
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        const std::string r = Received();
        return Has(r, "pgsql.pgbouncer.totals.pools.cl_active.count") &&
               Has(r, "pgsql.pgbouncer.totals.stats.total_requests.tput") &&
               Has(r, "host.totals.queries.tput");
      },
      kWait, 200ms))
      << Log();
  ASSERT_FALSE(HostConfigs().empty());
  EXPECT_EQ(HostConfigs().at(0), json({{"role", "pgbouncer"}, {"replica-state", ""}}));
  EXPECT_FALSE(Has(Received(), "pgsql.status.txid")) << "no server collectors";
}

// A coordinator stand-in: citus.version from a module of ours, and a
// pg_dist_node of three nodes, two active.
TEST_F(HostsTest, CitusCoordinatorCountsItsWorkersAndCapturesSettingsOnce) {
  // A cluster of its own, because the test adds a system table and changes settings, which would
  // leak into tests on the shared one.
  testbed::PgOptions o;
  o.settings = {{"session_preload_libraries", std::string("'") + QX_CITUS_STUB + "'"}};
  std::string error;
  auto pg = testbed::PgCluster::Start(o, &error);
  ASSERT_TRUE(pg) << error;
  std::string out;
  ASSERT_EQ(pg->Psql("SET allow_system_table_mods = on; "
                     "CREATE TABLE pg_catalog.pg_dist_node (nodeid int, isactive bool); "
                     "INSERT INTO pg_catalog.pg_dist_node VALUES (1, true), (2, true), (3, false)",
                     &out),
            0)
      << out;
  StartAgent(pg->port(), {});
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        const std::string r = Received();
        return Has(r, "pgsql.citus.workers.total.count") && !HostConfigs().empty();
      },
      kWait, 200ms))
      << Log();
  const std::string r = Received();
  // Of the rows (1, true), (2, true) and (3, false) two are active and one is not, hence 2, 1 and
  // 3.
  EXPECT_TRUE(r.find("17 pgsql.citus.workers.active.count 2") != std::string::npos) << r;
  EXPECT_TRUE(r.find("17 pgsql.citus.workers.inactive.count 1") != std::string::npos);
  EXPECT_TRUE(r.find("17 pgsql.citus.workers.total.count 3") != std::string::npos);
  EXPECT_EQ(HostConfigs().at(0),
            json({{"role", "citus-coordinator"}, {"replica-state", "PRIMARY"}}));
  // The first capture is the only one.
  ASSERT_EQ(pg->Psql("ALTER SYSTEM SET work_mem = '7MB'", &out), 0) << out;
  // ALTER SYSTEM only writes the new value to a file; the reload makes the running server take it
  // up.
  ASSERT_EQ(pg->Psql("SELECT pg_reload_conf()", &out), 0) << out;
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(Events("Database Configuration Change").empty()) << Log();
  // The cluster is a local variable and dies before the fixture's agent_, so the agent is stopped
  // by hand first.
  agent_.Stop();
}

}  // namespace
}  // namespace qx::main
