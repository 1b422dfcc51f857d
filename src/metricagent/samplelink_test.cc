/*
 * Drives the receiving side of the link over its real Unix socket, with a small Go program as the
 * sending peer. Open() has to succeed before a peer runs, since it waits for the socket file;
 * samples then land in samples_, where a test reads them itself or lets SendQuerySamples post them
 * to a fake backend. A peer's exit does not mean that its samples have been read, so tests wait
 * for log lines instead. TearDown() closes the link through closer_.
 */
#include "metricagent/samplelink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_client/client.h"
#include "checkin/checkin.h"
#include "dbagent/options.h"
#include "metricagent/ctscloser.h"
#include "metricagent/options.h"
#include "metricagent/samplelink_sender.h"
#include "metricagent/samplelink_test_util.h"
#include "testbed/child.h"
#include "testbed/fake_https.h"
#include "xnet/http.h"

namespace qx::metricagent {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// The link opened as the entry opens it, with a Go peer that sends samples.
class SampleLinkTest : public ::testing::Test {
 protected:
  // The Go peer is built once and shared by the tests of the suite; build_ owns the directory that
  // holds it.
  static void SetUpTestSuite() {
    build_ = new testbed::TempDir();
    std::string out;
    int rc = testbed::BuildGoProgram(std::string(QX_SAMPLELINK_TESTDATA) + "/sample_peer.go",
                                     build_->path(), "sample_peer", &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() { delete build_; }

  void SetUp() override {
    checkin::testing::Reset();
    GlobalOptions().run_dir = run_dir_.path();
    GlobalOptions().disable_sampling = false;
    dbagent::GlobalOptions().host_id = 17;
    // Has to equal what SnifferSocketPath() gives for this run directory, program name and host id
    // 17.
    path_ = run_dir_.path() + "/qx-pgsql-metrics_17/ipc";
  }
  // Runs before the members are destroyed, so the link is closed while samples_ and the run
  // directory still exist.
  void TearDown() override {
    EXPECT_FALSE(closer_->Close());
    GlobalOptions().disable_sampling = false;
  }

  void Open() {
    common::LinkChannels link =
        ConnectToSniffer("qx-pgsql-metrics", {QuerySampleReaderFunc(samples_)});
    closer_->Store(link.exitRequest, link.exitCompleted);
    ASSERT_TRUE(testbed::WaitUntil([&] { return ::stat(path_.c_str(), &st_) == 0; }, kWait));
  }
  void RunPeer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{build_->path() + "/sample_peer", path_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(testbed::RunProgram(argv, &out), 0) << out;
  }
  bool WaitForLog(const std::string& part) {
    return testbed::WaitUntil([&] { return !log_.lines().With(part).empty(); }, kWait);
  }

  static testbed::TempDir* build_;
  testbed::TempDir run_dir_;
  std::string path_;
  struct stat st_ {};
  QuerySampleChan samples_{256};
  std::shared_ptr<CtsCloser> closer_ = NewCtsCloser();
  CapturedLog log_;
};
testbed::TempDir* SampleLinkTest::build_ = nullptr;

TEST_F(SampleLinkTest, EmptyTextReachesTheBackendWithItsReason) {
  Open();
  EXPECT_TRUE(S_ISSOCK(st_.st_mode));
  EXPECT_EQ(st_.st_mode & 0777, 0700u);

  testbed::FakeHttps backend(testbed::FakeHttps::Options{.tls = false});
  auto t = std::make_shared<xnet::Transport>();
  t->proxy = xnet::ProxyKind::kNone;
  auto saved = xnet::DefaultTransport();
  xnet::SetDefaultTransport(t);
  api_client::SetBaseURL(backend.url());
  auto api = api_client::Client::NewClient("tok");
  SampleSender sender;
  sender.backend = &api->Queries;
  rt::Chan<polytick::Time> ticks(1);
  std::thread send(
      [&] { SendQuerySamples(sender, samples_, ticks, checkin::Start("sendQuerySamplesToAPI")); });

  RunPeer({"1", "/**/"});
  // By the end of the stream the sample is queued, so the one tick sent next is sure to find it.
  ASSERT_TRUE(WaitForLog("error reading sample: EOF"));  // the peer hung up
  ticks.Send(std::chrono::system_clock::now());
  ASSERT_TRUE(backend.WaitForRequests(1));
  // The sender has to end before the default transport is put back.
  ticks.Close();
  send.join();
  xnet::SetDefaultTransport(saved);

  auto req = backend.requests()[0];
  EXPECT_EQ(req.path, "/v2/queries/samples");
  auto body = nlohmann::json::parse(req.body);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["query"], "1");
  EXPECT_TRUE(body[0]["text"].is_null());
  EXPECT_EQ(body[0]["truncated"], false);
  EXPECT_EQ(body[0]["textEmptyReason"], "text-empty");
  // Started, OK, Error at the end of the stream, then Exited.
  EXPECT_EQ(checkin::testing::Entry(kCollectQuerySamples).Status, "Exited");
}

// The peer sends 257 samples into a channel for 256, waits for the gate file, then sends one more.
// Nothing reads the channel meanwhile, so samples 1 to 256 stay and 257 is dropped.
TEST_F(SampleLinkTest, FullChannelDropsAndCountsWithoutWaiting) {
  Open();
  std::string gate = run_dir_.path() + "/go-on";
  testbed::Process peer = testbed::Process::Start(
      {build_->path() + "/sample_peer", path_, "257", "SELECT 1", gate, "1"});
  ASSERT_TRUE(WaitForLog("collectQuerySamples: cannot queue sample"));
  EXPECT_EQ(samples_.Len(), 256u);
  EXPECT_EQ(checkin::testing::Entry(kCollectQuerySamples).Status, "Error");
  for (int i = 1; i <= 256; ++i) {
    auto r = samples_.TryRecv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r.value)->Query, static_cast<uint64_t>(i));
  }
  // Opened only now that the channel is empty; any earlier, sample 258 could be dropped too and
  // the discard count would not be 1.
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(WaitForLog("collectQuerySamples: queued sample successfully after discarding 1"));
  auto r = samples_.RecvFor(kWait);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r.value)->Query, 258u);  // the 257th was the one dropped
  EXPECT_EQ(log_.lines().With("cannot queue sample").size(), 1u);
  ASSERT_TRUE(testbed::WaitUntil([&] { return !peer.running(); }, kWait));
}

TEST_F(SampleLinkTest, DisabledSamplingTakesNothingAndEachPeerGetsANewRun) {
  GlobalOptions().disable_sampling = true;  // fixed before the link starts, as at start-up
  Open();
  RunPeer({"3", "SELECT 1"});
  ASSERT_TRUE(WaitForLog("error reading sample: EOF"));
  RunPeer({"2", "SELECT 1"});
  // One end-of-stream line for each peer: the second shows that reading started again after the
  // first hung up.
  ASSERT_TRUE(
      testbed::WaitUntil([&] { return log_.lines().With("error reading").size() == 2; }, kWait));
  EXPECT_EQ(samples_.Len(), 0u);
  EXPECT_EQ(log_.lines().With("cannot queue").size(), 0u);
}

TEST(SnifferSocketPath, JoinsTheParts) {
  EXPECT_EQ(SnifferSocketPath("/var/run/quorlax", "qx-pgsql-metrics", 17),
            "/var/run/quorlax/qx-pgsql-metrics_17/ipc");
  // A base that ends in a slash does not get a second one, and host id 0 is written like any
  // other.
  EXPECT_EQ(SnifferSocketPath("/run/", "a", 0), "/run/a_0/ipc");
}

}  // namespace
}  // namespace qx::metricagent
