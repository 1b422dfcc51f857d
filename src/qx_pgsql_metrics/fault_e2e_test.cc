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
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/fake_aggregator.h"
#include "gtest/gtest.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
#include "testbed/pg.h"

namespace qx::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class FaultAgentTest : public ::testing::Test {
 protected:
  FaultAgentTest() : backend_(testbed::FakeHttps::Options{.tls = false}) {
    backend_.SetHandler([](const testbed::RecordedRequest& r) {
      if (r.method == "GET" && r.path.ends_with("/config")) return testbed::Respond(200, "{}");
      if (r.method == "GET" && r.path.starts_with("/v2/hosts")) return testbed::Respond(200, "[]");
      return testbed::Respond(200);
    });
    auto aggr = aggregator::fake::FakeAggregator::ListenUdp("127.0.0.1:0");
    EXPECT_TRUE(aggr.ok());
    if (aggr.ok()) aggr_ = std::move(*aggr);
    faults_ = dir_.path() + "/log";
    fs::create_directory(faults_);
    log_ = dir_.path() + "/agent.log";
  }

  void StartAgent(const testbed::PgCluster& pg, const std::vector<std::string>& extra) {
    ::setenv("PGPASSWORD", pg.password().c_str(), 1);
    std::vector<std::string> args = {QX_PGSQL_METRICS_BIN,
                                     "--host-id=17",
                                     "--api-token=x",
                                     "--fetch-config=false",
                                     "--api-uri=" + backend_.url(),
                                     "--binding=127.0.0.1:" + std::to_string(pg.port()),
                                     "--aggr-uri=" + aggr_->address(),
                                     "--aggr-bin-proto=false",
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_.path() + "/lock",
                                     "--run-dir=" + dir_.path() + "/run",
                                     "--log-dir=" + faults_};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = testbed::Process::Start(args, log_);
  }

  std::string Log() const { return ReadFile(log_); }
  std::string Path(const std::string& name) const { return faults_ + "/" + name; }
  bool Exists(const std::string& name) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(Path(name), ec));
  }

  // The task names of every check-in the backend received.
  std::set<std::string> CheckinTasks(const std::string& status = "") const {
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

std::string PeerEvent(uint32_t start) {
  return "{\"start\":" + std::to_string(start) +
         ",\"uuid\":\"1f00dbadc0ffee00112233445566778\",\"host\":99,\"type\":\"PostgreSQL "
         "Server Stall\",\"category\":\"stall\",\"group\":\"\",\"metric\":\"x\",\"duration\":1,"
         "\"level\":\"warn\",\"score\":7,\"digest\":\"0\",\"message\":\"m\",\"meta\":\"\"}\n";
}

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
  struct timeval tv[2] = {{static_cast<time_t>(now) - 500, 0}, {static_cast<time_t>(now) - 500, 0}};
  ASSERT_EQ(::utimes(Path(old).c_str(), tv), 0);
  std::ofstream(Path(bad)) << "{\"start\": <secret>";
  std::ofstream(Path(own)) << PeerEvent(now);
  std::ofstream(Path(other)) << PeerEvent(now);
  std::ofstream(dir_.path() + "/target.json") << PeerEvent(now);
  fs::create_symlink(dir_.path() + "/target.json", Path(link));
  ASSERT_EQ(::mkfifo(Path(fifo).c_str(), 0600), 0);
  std::ofstream(Path(big)) << std::string(100 * 1024, ' ') << PeerEvent(now);

  StartAgent(testbed::PgCluster::Shared(), {"--fault-duration=3s"});
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Log().find("acknowledged fault") != std::string::npos; }, 30s))
      << Log();
  auto acked = std::chrono::steady_clock::now();
  ASSERT_TRUE(testbed::WaitUntil([&] { return !Exists(fresh); }, 20s)) << Log();
  auto removed = std::chrono::steady_clock::now();
  EXPECT_GE(removed - acked, 3s);
  EXPECT_LE(removed - acked, 15s);
  ASSERT_TRUE(testbed::WaitUntil(
      [&] { return Log().find("fault high-alert period ended") != std::string::npos; }, 20s))
      << Log();

  const std::string log = Log();
  EXPECT_EQ(Count(log, "acknowledged fault"), 1u) << log;
  EXPECT_EQ(Count(log, "acknowledged fault " + fresh), 1u) << log;
  EXPECT_EQ(Count(log, "Couldn't unmarshall JSON for fault file " + bad + ": "), 1u) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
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
  EXPECT_TRUE(Exists(own));
  EXPECT_TRUE(Exists(other));
  EXPECT_TRUE(fs::exists(dir_.path() + "/target.json"));

  // The tasks' check-ins: the first one is sent on the first tick, so the
  // watcher's OK may only be in the next (see the stall test).
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        auto all = CheckinTasks();
        return all.count("faultTracker.Start") && all.count("tracker.recordFaults") &&
               all.count("tracker.detectFaults") && all.count("detectFaults");
      },
      30s, 500ms))
      << testing::PrintToString(CheckinTasks());
}

}  // namespace
}  // namespace qx::main
