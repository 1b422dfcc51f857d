// Fault detection as users run it: fault files of other agents in the log
// directory, and a real stall of a PostgreSQL server.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets its own log directory, which serves as the meeting place for fault files: the
// test plants or reads files there while the agent watches and writes it. StartAgent takes the
// cluster as an argument because one test uses the shared server and the other its own.
class FaultAgentTest : public ::testing::Test {
 protected:
  FaultAgentTest() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    testutil::AnswerAsEmptyAccount(backend_);
    aggr_ = testutil::UdpAggregator();
    faults_ = dir_.path() + "/log";
    // Made here rather than left to the agent, because a test puts files in it before the agent
    // starts.
    fs::create_directory(faults_);
    log_ = dir_.path() + "/agent.log";
  }

  void StartAgent(const testbed::PgCluster& pg, const std::vector<std::string>& extra) {
    ::setenv("PGPASSWORD", pg.password().c_str(), 1);
    std::vector<std::string> args =
        testutil::AgentArgs(QX_PGSQL_METRICS_BIN, backend_, pg.port(), *aggr_, dir_.path(),
                            {"--aggr-bin-proto=false"}, faults_);
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testbed::Process::Start(args, log_);
  }

  std::string Log() const { return ReadFile(log_); }
  std::string Path(const std::string& name) const { return faults_ + "/" + name; }
  bool Exists(const std::string& name) const {
    std::error_code ec;
    // symlink_status looks at the link itself, so a symbolic link counts as present whatever its
    // target. The error code keeps a failed lookup from throwing.
    return fs::exists(fs::symlink_status(Path(name), ec));
  }

  // The task names of every check-in the backend received.
  std::set<std::string> CheckinTasks(const std::string& status = "") const {
    // A set, because the same task reports in many check-ins and the tests only ask whether it has
    // appeared. An empty status accepts tasks in any state.
    std::set<std::string> names;
    for (const auto& r : backend_.requests()) {
      if (r.path != "/v2/hosts/17/agents/qx-pgsql-metrics/checkin") continue;
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body["tasks"].is_array()) continue;
      for (const auto& t : body["tasks"]) {
        if (status.empty() || t.value("status", "") == status) names.insert(t.value("name", ""));
      }
    }
    return names;
  }

  void TearDown() override {
    // Prints the agent's log even for a passing test when the variable is set.
    if (std::getenv("QX_E2E_SHOW_LOG")) std::cerr << Log();
  }

  testbed::FakeHttps backend_;
  std::unique_ptr<aggregator::fake::FakeAggregator> aggr_;
  testbed::TempDir dir_;
  std::string faults_;
  std::string log_;
  std::unique_ptr<testbed::PgCluster> own_;
  testbed::Process agent_;  // stopped before the cluster goes away
};

// One fault file's content: a single JSON line in which only the start second varies.
std::string PeerEvent(uint32_t start) {
  return "{\"start\":" + std::to_string(start) +
         ",\"uuid\":\"1f00dbadc0ffee00112233445566778\",\"host\":99,\"type\":\"PostgreSQL "
         "Server Stall\",\"category\":\"stall\",\"group\":\"\",\"metric\":\"x\",\"duration\":1,"
         "\"level\":\"warn\",\"score\":7,\"digest\":\"0\",\"message\":\"m\",\"meta\":\"\"}\n";
}

// Of the eight entries planted in the log directory only `fresh` may raise the alert. Five others
// must be dealt with and removed without one, and two must be left alone.
TEST_F(FaultAgentTest, OtherAgentsFaultFilesRaiseTheHighAlert) {
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  const std::string fresh = "qx-peer-agent-1f00dbadc0ffee001122334455667788.fault";
  const std::string old = "qx-peer-agent-2f00dbadc0ffee001122334455667788.fault";
  const std::string bad = "qx-peer-agent-bad.fault";
  const std::string own = "qx-pgsql-metrics-3f00dbadc0ffee001122334455667788.fault";
  const std::string other = "notes.txt";
  const std::string link = "qx-peer-agent-link.fault";
  const std::string fifo = "qx-peer-agent-0-fifo.fault";  // listed before `fresh`
  const std::string big = "qx-peer-agent-big.fault";
  std::ofstream(Path(fresh)) << PeerEvent(now);
  std::ofstream(Path(old)) << PeerEvent(now - 500);
  // The modification time is moved back as far as the start inside the file, so the file is 500 s
  // old by either measure.
  struct timeval tv[2] = {{static_cast<time_t>(now) - 500, 0}, {static_cast<time_t>(now) - 500, 0}};
  ASSERT_EQ(::utimes(Path(old).c_str(), tv), 0);
  // Broken JSON with a marker word, which lets the test check below that file content does not
  // reach the log.
  std::ofstream(Path(bad)) << "{\"start\": <secret>";
  std::ofstream(Path(own)) << PeerEvent(now);
  std::ofstream(Path(other)) << PeerEvent(now);
  // The target is a valid, fresh event outside the log directory, so following the link would
  // raise a second alert.
  std::ofstream(dir_.path() + "/target.json") << PeerEvent(now);
  fs::create_symlink(dir_.path() + "/target.json", Path(link));
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang, and `fresh`
  // would not be acknowledged in time.
  ASSERT_EQ(::mkfifo(Path(fifo).c_str(), 0600), 0);
  // Leading spaces are valid JSON, so the event behind the 100 KiB would parse; its size is what
  // sets this file apart.
  std::ofstream(Path(big)) << std::string(100 * 1024, ' ') << PeerEvent(now);

  StartAgent(testbed::PgCluster::Shared(), {"--fault-duration=3s"});
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Log().find("acknowledged fault") != std::string::npos; }, 30s))
      << Log();
  auto acked = std::chrono::steady_clock::now();
  ASSERT_TRUE(testbed::WaitUntil([&] { return !Exists(fresh); }, 20s)) << Log();
  auto removed = std::chrono::steady_clock::now();
  // The file must outlast the 3 s given by --fault-duration; the upper bound leaves room for the
  // tick that removes it.
  EXPECT_GE(removed - acked, 3s);
  EXPECT_LE(removed - acked, 15s);
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Log().find("fault high-alert period ended") != std::string::npos; }, 20s))
      << Log();

  const std::string log = Log();
  // The first count allows one acknowledgement in total, the second says it was for `fresh`.
  EXPECT_EQ(Count(log, "acknowledged fault"), 1u) << log;
  EXPECT_EQ(Count(log, "acknowledged fault " + fresh), 1u) << log;
  EXPECT_EQ(Count(log, "Couldn't unmarshall JSON for fault file " + bad + ": "), 1u) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  // Exactly one mention each: the file is reported when it is met and not again on later ticks.
  for (const std::string& name : {link, fifo, big}) EXPECT_EQ(Count(log, name), 1u) << name;
  // Handled files go together, on the tick that removed `fresh`.
  EXPECT_TRUE(testbed::WaitUntil(
      [&] {
        for (const std::string& name : {old, bad, link, fifo, big}) {
          if (Exists(name)) return false;
        }
        return true;
      },
      5s));
  // The agent's own fault file and a file of another name stay, and removing the link must not
  // have touched its target.
  EXPECT_TRUE(Exists(own));
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(fs::exists(dir_.path() + "/target.json"));

  // The tracker's check-ins. Its tasks start before the first tick's
  // check-in; the stall task starts after the connection, so it is only
  // in a later check-in, at a second of the next minute or the one after
  // (see the stall test).
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        auto all = CheckinTasks();
        return all.count("faultTracker.Start") && all.count("tracker.recordFaults") &&
               all.count("tracker.detectFaults");
      },
      30s, 500ms))
      << testing::PrintToString(CheckinTasks());
}

// A server whose sessions suddenly wait on a lock: ten sessions sleep in
// the server all along (steady concurrency), twenty more read a one-row
// table between client-side pauses (steady throughput), then a lock holds
// the readers for 12 s. The quiet first minute lets the detector arm early.
TEST_F(FaultAgentTest, LockPileUpIsOneStallEpisode) {
  std::string error;
  // A cluster of its own, so that no other test's sessions add to the throughput and concurrency
  // being judged.
  own_ = testbed::PgCluster::Start({}, &error);
  ASSERT_NE(own_, nullptr) << error;
  testbed::PgCluster& pg = *own_;
  std::string out;
  ASSERT_EQ(pg.Psql("CREATE TABLE one_row(v int); INSERT INTO one_row VALUES (1);", &out), 0)
      << out;
  // The sleep runs inside the server, so the ten clients keep about ten statements in progress at
  // any moment.
  std::ofstream(dir_.path() + "/sleep.sql") << "SELECT pg_sleep(0.05);\n";
  // \sleep is pgbench's own pause on the client side, so a reader is idle for the server in
  // between. Twenty readers with 50 ms pauses make at most about 400 reads a second.
  std::ofstream(dir_.path() + "/read.sql") << "SELECT v FROM one_row;\n\\sleep 50 ms\n";
  auto bench = [&](int clients, const std::string& script, int seconds) {
    // Without -n pgbench would first vacuum its standard tables, which do not exist here.
    return testbed::Process::Start(
        {testbed::PgBinDir() + "/pgbench", "-n", "-h", pg.host(), "-p", std::to_string(pg.port()),
         "-U", pg.superuser(), "-c", std::to_string(clients), "-j", "2", "-T",
         std::to_string(seconds), "-f", dir_.path() + "/" + script, "postgres"},
        dir_.path() + "/" + script + ".log");
  };

  StartAgent(pg, {});
  // The sleepers run 260 s from the start and the readers 200 s from second 60, so both end near
  // second 260. The lock comes at about second 180, which leaves load on the server until well
  // after its release.
  testbed::Process sleepers = bench(10, "sleep.sql", 260);
  std::this_thread::sleep_for(60s);
  testbed::Process readers = bench(20, "read.sql", 200);
  std::this_thread::sleep_for(120s);
  auto fault_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(faults_)) names.push_back(e.path().filename());
    return names;
  };
  // The steady load alone must not have raised a fault, so whatever follows is owed to the lock.
  ASSERT_TRUE(fault_files().empty()) << Log();
  ASSERT_EQ(Count(Log(), "fault in progress"), 0u) << Log();

  // ACCESS EXCLUSIVE conflicts even with a plain SELECT. The twenty readers then wait inside the
  // server, so concurrency climbs from about 10 towards 30 while their reads stop.
  ASSERT_EQ(pg.Psql("BEGIN; LOCK TABLE one_row IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(12); "
                    "COMMIT;",
                    &out),
            0)
      << out;
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return !Events(backend_, "PostgreSQL Server Stall").empty(); }, 30s, 500ms))
      << Log();
  std::this_thread::sleep_for(3s);  // a later episode closing as well

  const std::regex file_name("qx-pgsql-metrics-([0-9a-f]{32})\\.fault");
  // The file is written when the episode opens, so its duration is fixed at 1 here, while the
  // event sent to the backend carries the final one.
  const std::regex content(
      "\\{\"start\":[0-9]+,\"uuid\":\"([0-9a-f]{32})\",\"host\":17,\"type\":\"PostgreSQL Server "
      "Stall\",\"category\":\"stall\",\"group\":\"\",\"metric\":\"pgsql.status.questions\","
      "\"duration\":1,\"level\":\"warn\",\"score\":([0-9.e+]+),\"digest\":\"0\",\"message\":"
      "\"PostgreSQL Server Stall - Duration 1\\.00s, Severity ([0-9.]+)\",\"meta\":\"\"\\}\n");
  std::map<std::string, double> opened;  // uuid -> first score
  for (const std::string& name : fault_files()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, file_name)) << name;
    // Copied now, because the next regex_match overwrites m.
    const std::string uuid = m[1];
    const std::string text = ReadFile(Path(name));
    ASSERT_TRUE(std::regex_match(text, m, content)) << text;
    EXPECT_EQ(m[1], uuid);
    // The severity in the message is the score with two decimals, so a score of 7.256 must read
    // 7.26.
    const double score = std::stod(m[2]);
    char two[64];
    std::snprintf(two, sizeof two, "%.2f", score);
    EXPECT_EQ(m[3], two);
    opened[uuid] = score;
    struct stat st {};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
    // Owner may write, group may read, others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
  }
  ASSERT_GE(opened.size(), 1u) << Log();

  auto closed = Events(backend_, "PostgreSQL Server Stall");
  const std::regex message("PostgreSQL Server Stall - Duration ([0-9]+)\\.00s, Severity ([0-9.]+)");
  for (const json& e : closed) {
    const std::string uuid = e.value("uuid", "");
    // The UUID ties the two reports together: an episode that closed must have left a fault file
    // when it opened.
    ASSERT_TRUE(opened.count(uuid)) << e.dump();
    EXPECT_EQ(e.value("category", ""), "stall");
    EXPECT_EQ(e.value("level", ""), "warn");
    EXPECT_EQ(e.value("metric", ""), "pgsql.status.questions");
    std::smatch m;
    const std::string text = e.value("message", "");
    ASSERT_TRUE(std::regex_match(text, m, message)) << text;
    // The pattern demands ".00", so durations are whole seconds and the captured digits compare
    // exactly.
    EXPECT_EQ(std::stod(m[1]), e.value("duration", 0.0));
    // The score may grow while the episode lasts but must not fall below the one it opened with.
    EXPECT_GE(e.value("score", 0.0), opened[uuid]);
    // The lock lasts 12 s; the bound allows for some delay in closing but not for an episode that
    // stays open.
    EXPECT_LE(e.value("duration", 0.0), 20);
  }

  double counted = 0;
  for (const auto& p : aggr_->Packets()) {
    std::istringstream lines(p.bytes);
    for (std::string line; std::getline(lines, line);) {
      const std::string prefix = "17 pgsql.status.quorlax_faults ";
      if (line.rfind(prefix, 0) != 0) continue;
      ASSERT_EQ(line.back(), 'c') << line;
      // A line looks like "17 pgsql.status.quorlax_faults 1 c"; stod reads the number and stops at
      // the space. Values are summed because episodes may close on different seconds and be
      // counted separately.
      counted += std::stod(line.substr(prefix.size()));
    }
  }
  // Every closed episode must be counted once, so the sum equals the number of events the backend
  // received.
  EXPECT_EQ(counted, static_cast<double>(closed.size()));
  EXPECT_TRUE(CheckinTasks("OK").count("tracker.detectFaults"))
      << testing::PrintToString(CheckinTasks("OK"));
  // Any status will do here, whereas the tracker's task above must have reported OK.
  EXPECT_TRUE(CheckinTasks().count("detectFaults")) << testing::PrintToString(CheckinTasks());
}

}  // namespace
}  // namespace qx::main
