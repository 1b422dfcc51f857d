/*
 * Runs the sender against fake aggregators and checks what arrived, what was logged, the final
 * check-in status and the token on `done`. The fixture resets the check-ins and installs a
 * capturing log sink before each test. Its helper feeds samples from the test thread while the
 * sender works in another, then closes the channel and joins. The fatal case runs in a child
 * process, since it ends the process it runs in.
 */
#include "core/aggregator/sender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "core/aggregator/client.h"
#include "core/aggregator/fake_aggregator.h"
#include "log/log.h"
#include "robustly/robustly.h"
#include "rt/panic.h"
#include "testbed/child.h"

namespace qx::aggregator {
namespace {

using std::chrono::seconds;
using telemetry::Sample;

constexpr std::string_view kDefaultSocket = "/var/run/quorlax/qx-aggregator/ipc.gob";

// The sender logs from its own thread, so adding and counting lines both take the mutex.
struct CapturedLog : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  // Lines containing `text`.
  int Count(std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkin::testing::Reset();
    captured = std::make_shared<CapturedLog>();
    log::SetSink(captured);
  }
  // Puts the stderr sink back, so that log lines written after the test do not land in its
  // capture.
  void TearDown() override { log::SetSink(log::StderrSink()); }

  // Runs the sender in its own task and returns once it ended.
  void Run(std::vector<std::string> uris, bool bin, const std::vector<Sample>& samples) {
    // Ten places let the sends below finish while the sender is still probing; a longer list would
    // have to wait for the loop to start reading.
    rt::Chan<Sample> metrics(10);
    std::thread sender([&] { SendToAggregator(uris, bin, "qx-pgsql-metrics", metrics, done); });
    for (const Sample& s : samples) metrics.Send(s);
    // Closing the channel is what ends the send loop; without it the join would never return.
    metrics.Close();
    sender.join();
  }

  std::shared_ptr<CapturedLog> captured;
  // Room for one token, so the loop can leave it here and end before the test looks for it.
  rt::Chan<int> done{1};
};

// The text tests look for the host, 3, directly before the point's name.
Sample OnePoint(std::string name, double v) {
  Sample s = telemetry::NewSample();
  s.Host = 3;
  s.Timestamp = 1000;
  s.Add(name, v, 'g');
  return s;
}

// Nothing listens on the default socket path, so its probes fail every 300 ms until the 4-second
// budget is spent. The UDP address then still gets its single attempt, and that one succeeds.
TEST_F(SenderTest, DefaultAddressesFallBackToUdpAfterTheBudget) {
  struct stat st;
  if (::stat(std::string(kDefaultSocket).c_str(), &st) == 0)
    GTEST_SKIP() << "an aggregator runs here";
  // The default UDP address when it is free; another port otherwise.
  auto agg = fake::FakeAggregator::ListenUdp("127.0.0.1:8034");
  if (!agg.ok()) agg = fake::FakeAggregator::ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(agg.ok()) << agg.error().message();
  const std::string udp = (*agg)->address();

  const auto start = std::chrono::steady_clock::now();
  Run({std::string(kDefaultSocket), udp}, true, {OnePoint("pgsql.status.txid", 7)});
  EXPECT_GE(std::chrono::steady_clock::now() - start, kProbeBudget);

  // One line for the address passed over and one for the address chosen.
  EXPECT_EQ(captured->Count("[INFO] pid["), 2);
  // Matches only the start of the line, so whatever follows "cannot connect" does not matter.
  EXPECT_EQ(captured->Count(rt::Sprintf("Ignoring aggregator URI %s: UnixClient.Write: cannot "
                                        "connect",
                                        kDefaultSocket)),
            1);
  EXPECT_EQ(captured->Count("Using aggregator URI " + udp), 1);
  EXPECT_EQ(done.TryRecv().value, 1);
  EXPECT_EQ(checkin::testing::Entry(kCheckinName).Status, checkin::kExitedOK);
  // The probe's empty datagram, then the sample with its self-count.
  ASSERT_TRUE((*agg)->WaitForPackets(2, seconds(30)));
  auto d = fake::Decode((*agg)->Packets().back().bytes);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->points.size(), 2u);
}

// The first address accepts its probe, so the second is never tried and nothing is logged as
// ignored.
TEST_F(SenderTest, BinaryOverAUnixSocket) {
  testbed::TempDir dir;
  auto agg = fake::FakeAggregator::ListenUnix(dir.path() + "/ipc.gob");
  ASSERT_TRUE(agg.ok()) << agg.error().message();
  Run({(*agg)->address(), "127.0.0.1:1"}, true, {OnePoint("a", 1), OnePoint("b", 2)});
  EXPECT_EQ(captured->Count("Using aggregator URI " + (*agg)->address()), 1);
  EXPECT_EQ(captured->Count("Ignoring"), 0);
  // A probe on a stream connects but sends no bytes, so these two packets are the two samples.
  // Over UDP the probe's empty datagram would count as a packet too.
  ASSERT_TRUE((*agg)->WaitForPackets(2, seconds(30)));
  for (const fake::Packet& p : (*agg)->Packets()) {
    auto d = fake::Decode(p.bytes);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->points.size(), 2u);
  }
  EXPECT_EQ(done.TryRecv().value, 1);
}

TEST_F(SenderTest, TextModePassesOverUnixSocketsAtOnce) {
  testbed::TempDir dir;
  auto unix_agg = fake::FakeAggregator::ListenUnix(dir.path() + "/ipc.gob");
  ASSERT_TRUE(unix_agg.ok()) << unix_agg.error().message();
  auto udp_agg = fake::FakeAggregator::ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(udp_agg.ok()) << udp_agg.error().message();
  Run({(*unix_agg)->address(), (*udp_agg)->address()}, false, {OnePoint("pgsql.x", 1.5)});
  EXPECT_EQ(captured->Count(rt::Sprintf("Ignoring aggregator URI %s: plain over unix socket not "
                                        "yet supported",
                                        (*unix_agg)->address())),
            1);
  EXPECT_EQ((*unix_agg)->Connections(), 0);  // not even probed
  // The probe accounts for the first of the two packets; the sample's text is in the last.
  ASSERT_TRUE((*udp_agg)->WaitForPackets(2, seconds(30)));
  const std::string text = (*udp_agg)->Packets().back().bytes;
  EXPECT_NE(text.find("3 pgsql.x 1.5 g\n"), std::string::npos) << text;
  // The dashes of "qx-pgsql-metrics" become underscores in the name. The value is 1 because the
  // sample held one point before the self-count was added.
  EXPECT_NE(text.find("3 agents.qx_pgsql_metrics.metrics_sent.count 1 c\n"), std::string::npos)
      << text;
}

// Calls the sender on the test's own thread, because a panic leaving a std::thread function would
// end the process instead of reaching the catch below.
TEST_F(SenderTest, PanicInTheLoopStillRecordsTheExit) {
  Sample bad = telemetry::NewSample();
  // A point of type 'x' is what makes the text loop panic.
  bad.Add("a", 1, 'x');
  rt::Chan<Sample> metrics(1);
  metrics.Send(bad);
  try {
    SendToAggregator(std::vector<std::string>{std::string(kDummyAddress)}, false, "agent", metrics,
                     done);
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.value(), "unimplemented typex");
  }
  EXPECT_EQ(done.TryRecv().value, 1);
  // An error, then the exit: stored as "Exited".
  EXPECT_EQ(checkin::testing::Entry(kCheckinName).Status, checkin::kExited);
}

// The first run takes the bad sample off the channel before it panics, so the second run does not
// meet it again and finds the good sample next.
TEST_F(SenderTest, RunAgainAfterAPanicItGoesOnReading) {
  auto agg = fake::FakeAggregator::ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(agg.ok()) << agg.error().message();
  Sample bad = telemetry::NewSample();
  bad.Add("a", 1, 'x');
  // Filled and closed before any reader exists, so it must have room for both samples.
  rt::Chan<Sample> metrics(3);
  metrics.Send(bad);
  metrics.Send(OnePoint("after.restart", 2));
  metrics.Close();
  std::vector<std::string> uris = {(*agg)->address()};
  robustly::RunOptions opts;
  opts.Logger = [](const std::string&) {};
  // The first run's token is still there when the second run ends: the
  // second must not block on it.
  int panics = robustly::Run([&] { SendToAggregator(uris, false, "agent", metrics, done); }, opts);
  EXPECT_EQ(panics, 1);
  EXPECT_EQ(done.Len(), 1u);
  // Each run probes the address and announces it anew: once before the panic and once after it.
  EXPECT_EQ(captured->Count("Using aggregator URI"), 2);
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        for (const fake::Packet& p : (*agg)->Packets()) {
          if (p.bytes.find("3 after.restart 2 g\n") != std::string::npos) return true;
        }
        return false;
      },
      seconds(30)));
}

TEST(Sender, NoValidAddressIsFatal) {
  testbed::ChildResult r = testbed::RunInChild([] {
    std::vector<std::string> uris = {"127.0.0.1", "[::1"};
    // No address is accepted, so no loop starts and neither channel is used.
    SendToAggregator(uris, true, "agent", rt::Chan<Sample>(1), rt::Chan<int>(1));
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in "
                       "address\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Ignoring aggregator URI [::1: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No valid aggregator URIs\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qx::aggregator
