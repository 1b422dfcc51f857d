// EXPLAIN of query samples as users run it: a query-capture agent (a Go
// program speaking the local link) hands the agent samples, and the
// backend receives them with their plans.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_client/json.h"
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

// Ceiling of the polls below, apart from the check-in wait at the end, which needs longer.
constexpr auto kWait = 60s;

// Lower-case hex without prefix or padding: 0xb0 + 1 gives "b1". The peer takes query ids in this
// form, while the backend's samples carry them in decimal.
std::string Hex(int v) {
  std::ostringstream ss;
  ss << std::hex << v;
  return ss.str();
}

// The contains and is_string checks come first because operator[] on a const json must not be used
// with a missing key. A sample without text gives an empty string, which then fails the caller's
// comparison.
std::string Text(const json& sample) {
  std::string out;
  if (sample.contains("text") && sample["text"].is_string()) {
    api_client::Base64Decode(sample["text"].get<std::string>(), &out);
  }
  return out;
}

// The suite builds the peer program and the eshop database once, while every test gets its own
// backend, aggregator, directory and agent. StartAgent must come before Send, because it sets
// socket_ and waits until the agent is collecting.
class ExplainAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_ = new testbed::TempDir();
    std::string out;
    ASSERT_EQ(testbed::BuildGoProgram(std::string(QX_MAIN_TESTDATA) + "/explain_peer.go",
                                      build_->path(), "explain_peer", &out),
              0)
        << out;
    testbed::PgCluster& pg = testbed::PgCluster::Shared();
    // FORCE ends sessions still connected to an eshop left on the shared cluster; without it the
    // DROP would fail on them.
    ASSERT_EQ(pg.Psql("DROP DATABASE IF EXISTS eshop WITH (FORCE)", &out), 0) << out;
    ASSERT_EQ(pg.Psql("CREATE DATABASE eshop", &out), 0) << out;
    // The 10000 rows and ANALYZE give the planner a reason to use the primary key for one id,
    // while a filter on note has no index to use. Roles belong to the cluster and not to the
    // database, so explain_mon outlives a dropped eshop and is created only when absent.
    ASSERT_EQ(pg.Psql("CREATE TABLE items(id int PRIMARY KEY, note text);"
                      "INSERT INTO items SELECT g, 'n' || g FROM generate_series(1, 10000) g;"
                      "ANALYZE items;"
                      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = "
                      "'explain_mon') THEN CREATE ROLE explain_mon LOGIN PASSWORD 'mon'; END IF; "
                      "END $$; GRANT pg_monitor TO explain_mon;",
                      &out, "eshop"),
              0)
        << out;
  }
  static void TearDownTestSuite() { delete build_; }

  ExplainAgentTest() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    testutil::AnswerAsEmptyAccount(backend_);
    aggr_ = testutil::UdpAggregator();
    log_ = dir_.path() + "/agent.log";
  }

  // Runs the agent as `user`; returns once its collectors run (the EXPLAIN
  // step has its credentials by then).
  void StartAgent(const std::string& user, const std::string& password,
                  const std::vector<std::string>& extra = {}) {
    testbed::PgCluster& pg = testbed::PgCluster::Shared();
    const std::string creds = dir_.path() + "/creds.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the agent starts and reads it.
    std::ofstream(creds) << json{
        {"user", user},
        {"pass", password},
        {"host", "127.0.0.1"},
        {"port", std::to_string(pg.port())},
        {"db", "postgres"}}.dump();
    // With --aggr-bin-proto=false the metrics arrive as text lines, which is what the searches in
    // Received() rely on.
    std::vector<std::string> args =
        testutil::AgentArgs(QX_PGSQL_METRICS_BIN, backend_, pg.port(), *aggr_, dir_.path(),
                            {"--credentials-file=" + creds, "--aggr-bin-proto=false"});
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testbed::Process::Start(args, log_);
    socket_ = dir_.path() + "/run/qx-pgsql-metrics_17/ipc";
    ASSERT_TRUE(testbed::WaitUntil(
        [&] { return Received().find("17 pgsql.status.txid ") != std::string::npos; }, kWait,
        200ms))
        << Log();
  }

  // Sends (db, id, text) triples through the link.
  void Send(const std::vector<std::string>& triples) {
    // The triples are passed flat after the socket path, three arguments for one sample, so their
    // number must be a multiple of three.
    std::vector<std::string> args = {build_->path() + "/explain_peer", socket_};
    args.insert(args.end(), triples.begin(), triples.end());
    std::string out;
    ASSERT_EQ(testbed::RunProgram(args, &out), 0) << out;
  }

  // The samples the backend received, by query id (decimal text).
  std::map<std::string, json> Samples() const {
    std::map<std::string, json> got;
    for (const auto& r : backend_.requests()) {
      if (r.method != "POST" || r.path != "/v2/queries/samples") continue;
      // With exceptions switched off, a body that is not JSON parses to a discarded value, which
      // is not an array and is skipped below.
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_array()) continue;
      // A later sample with the same id replaces the earlier one, so the map holds the newest
      // sample of an id.
      for (const auto& s : body) got[s.value("query", "")] = s;
    }
    return got;
  }
  // Counts distinct query ids, not deliveries: a sample sent twice does not bring the wait closer
  // to its end.
  bool WaitForSamples(size_t n) {
    return testbed::WaitUntil([&] { return Samples().size() >= n; }, kWait, 200ms);
  }

  // The last published state of a feature.
  json Feature(const std::string& name) const {
    // Starts as an empty object because value() throws on a null: a feature not yet published then
    // reads as state "" and the caller's poll goes on.
    json last = json::object();
    for (const auto& r : backend_.requests()) {
      if (r.method != "POST" || r.path != "/v2/hosts/17/agents/qx-pgsql-metrics/features") continue;
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_array()) continue;
      for (const auto& f : body) {
        if (f.value("name", "") == name) last = f;
      }
    }
    return last;
  }

  std::string Log() const { return ReadFile(log_); }
  // Joins the packets in order with nothing between them, so a search should stay within one
  // metric line.
  std::string Received() const {
    std::string all;
    for (const auto& p : aggr_->Packets()) all += p.bytes;
    return all;
  }

  static testbed::TempDir* build_;
  testbed::FakeHttps backend_;
  std::unique_ptr<aggregator::fake::FakeAggregator> aggr_;
  testbed::TempDir dir_;
  std::string log_, socket_;
  // Declared last and so destroyed first, while the directory, the aggregator and the backend it
  // was started with still exist.
  testbed::Process agent_;
};
testbed::TempDir* ExplainAgentTest::build_ = nullptr;

// Covers both outcomes of the EXPLAIN stage for a superuser: a plan for the two complete
// statements, and a plain sample for the two that cannot be explained.
TEST_F(ExplainAgentTest, SuperuserSamplesCarryTheirPlans) {
  StartAgent("postgres", testbed::PgCluster::Shared().password());
  // 0xa1 a sequential scan, 0xa2 an index scan, 0xa3 a bind parameter, 0xa4
  // a database name that is not one.
  Send({"eshop", "a1", "SELECT * FROM items WHERE note = 'x'",  //
        "`eshop`", "a2", "SELECT * FROM items WHERE id = 5",    //
        "eshop", "a3", "SELECT * FROM items WHERE id = $1",     //
        "my db", "a4", "SELECT * FROM items WHERE id = 5"});
  ASSERT_TRUE(WaitForSamples(4)) << Log();
  auto samples = Samples();
  // The backend's ids are decimal, so 0xa1 is found under "161".
  const json& seq = samples[std::to_string(0xa1)];
  ASSERT_TRUE(seq["plan"].is_string()) << seq.dump() << Log();
  // The plan is JSON text inside a JSON string, hence the second parse.
  json plan = json::parse(seq["plan"].get<std::string>());
  EXPECT_EQ(plan["ExplainType"], "pgsql/json/1");
  EXPECT_EQ(plan["ExplainWarnings"], json::array());
  EXPECT_EQ(plan["Explain"][0]["Plan"]["Node Type"], "Seq Scan");
  // The literal is still there, as this run does not scrub, and the column carries its table name
  // because the plan is VERBOSE.
  EXPECT_EQ(plan["Explain"][0]["Plan"]["Filter"], "(items.note = 'x'::text)");
  EXPECT_EQ(Text(seq), "SELECT * FROM items WHERE note = 'x'");

  const json& idx = samples[std::to_string(0xa2)];
  // The sample was sent with backquotes around the name; the backend gets it without them.
  EXPECT_EQ(idx.value("db", ""), "eshop");
  ASSERT_TRUE(idx["plan"].is_string()) << idx.dump();
  EXPECT_EQ(json::parse(idx["plan"].get<std::string>())["Explain"][0]["Plan"]["Node Type"],
            "Index Scan");
  // A bind parameter or an unusable database name does not hold the sample back. It arrives with
  // neither a plan nor an error.
  for (int id : {0xa3, 0xa4}) {
    const json& s = samples[std::to_string(id)];
    EXPECT_FALSE(s.contains("plan")) << s.dump();
    EXPECT_FALSE(s.contains("explainError")) << s.dump();
  }

  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        const std::string got = Received();
        // The id is padded to 16 hex digits, so a1 becomes 00000000000000a1; "g" marks the gauge
        // and "c" the count.
        return got.find("17 host.queries.q.00000000000000a1.no_index.tput 1 g") !=
                   std::string::npos &&
               got.find("17 host.totals.queries.no_index.tput 1 c") != std::string::npos;
      },
      kWait, 200ms))
      << Received();
  // Looked at once the metrics of a1 are in, so the absence is not just an aggregator that has
  // received nothing yet.
  EXPECT_EQ(Received().find("00000000000000a2.no_index"), std::string::npos);
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Feature("Explain Query Samples").value("state", "") == "Ok"; }, kWait, 500ms))
      << Feature("Explain Query Samples").dump();
}

// The statements are primary key lookups like a2 of the superuser test, which did get a plan, so
// the role is what makes the difference here.
TEST_F(ExplainAgentTest, AMonitoringRoleSendsSamplesWithoutPlans) {
  StartAgent("explain_mon", "mon");
  std::vector<std::string> triples;
  // The ids run from 0xb1 to 0xb6, six distinct keys for WaitForSamples(6).
  for (int i = 1; i <= 6; ++i) {
    triples.insert(triples.end(),
                   {"eshop", Hex(0xb0 + i), "SELECT * FROM items WHERE id = " + std::to_string(i)});
  }
  // Checked before anything is sent, so the notice must come from the agent's start and not from a
  // sample that failed.
  ASSERT_NE(Log().find("pg_monitor privileges"), std::string::npos) << Log();
  Send(triples);
  ASSERT_TRUE(WaitForSamples(6)) << Log();
  for (const auto& [id, s] : Samples()) EXPECT_FALSE(s.contains("plan")) << s.dump();
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Feature("Explain Query Samples").value("state", "") == "SetupRequired"; }, kWait,
      500ms))
      << Feature("Explain Query Samples").dump();
  json f = Feature("Explain Query Samples");
  EXPECT_EQ(f.value("severity", ""), "warn") << f.dump();
  // The whole feature is searched as text, so the test does not depend on which field holds the
  // message.
  EXPECT_NE(f.dump().find("EXPLAIN requires superuser or rds_superuser privileges"),
            std::string::npos)
      << f.dump();
}

}  // namespace
}  // namespace qx::main

namespace qx::main {
namespace {

// Off-host statements mode: the samples come from the server's own
// sessions, and pass the same EXPLAIN stage on their way.
TEST_F(ExplainAgentTest, OffHostSamplesComeFromRunningSessions) {
  StartAgent("postgres", testbed::PgCluster::Shared().password(), {"--enable-stat-stmts"});
  // A TCP session that prints its own client port while it sleeps.
  testbed::PgCluster& pg = testbed::PgCluster::Shared();
  ::setenv("PGPASSWORD", pg.password().c_str(), 1);
  // Filled by the session thread, so it may be read only after join().
  std::string port;
  std::thread session([&] {
    // TCP is needed because inet_client_port() is null over a Unix socket. The options -A and -t
    // leave a bare row such as "54321|", the part after the bar being the empty result of
    // pg_sleep.
    testbed::RunProgram({testbed::PgBinDir() + "/psql", "-X", "-q", "-A", "-t", "-h", "127.0.0.1",
                         "-p", std::to_string(pg.port()), "-U", pg.superuser(), "-d", "postgres",
                         "-c", "select inet_client_port() as aa, pg_sleep(2)"},
                        &port);
  });
  // 819cee86f75424db: the id of that statement's digest.
  const std::string id = std::to_string(0x819cee86f75424dbULL);
  // The result is kept and asserted only after join(): an ASSERT that returned while the thread
  // was still joinable would terminate the whole test program.
  const bool sampled = testbed::WaitUntil([&] { return Samples().count(id) > 0; }, kWait, 200ms);
  session.join();
  ASSERT_TRUE(sampled) << Log();
  // Copied, because Samples() returns a temporary map.
  const json s = Samples()[id];
  // Cuts the row at the bar: "54321|" becomes "54321", the port expected in origin.
  port = port.substr(0, port.find('|'));
  EXPECT_EQ(s.value("db", ""), "postgres");
  EXPECT_EQ(s.value("user", ""), pg.superuser());
  EXPECT_EQ(s.value("origin", ""), "127.0.0.1:" + port) << s.dump();
  // The default of 1.0 breaks the bound, so a missing latency fails too; truncated below defaults
  // to true for the same reason.
  EXPECT_LT(s.value("latency", 1.0), 0.1);
  EXPECT_EQ(Text(s), "select inet_client_port() as aa, pg_sleep(2)");
  EXPECT_FALSE(s.value("truncated", true));
  EXPECT_FALSE(s.contains("textEmptyReason")) << s.dump();
  // The loop's check-in reaches the backend as OK: check-ins go once a
  // minute, at a second of the minute that the host id picks, so the next
  // one may be two minutes away.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        for (const auto& r : backend_.requests()) {
          if (r.method == "POST" && r.path.find("checkin") != std::string::npos &&
              r.body.find("\"GetSamples\"") != std::string::npos &&
              r.body.find("\"OK\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      130s, 500ms))
      << Log();
}

}  // namespace
}  // namespace qx::main
