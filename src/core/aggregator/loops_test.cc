/*
 * The tests run the send loops end to end over loopback sockets and drive the binary sender alone
 * against a scripted client. In the simpler cases a closed, prefilled channel goes in, so the loop
 * runs on the test's own thread and returns once the samples are read. The stream and paced cases
 * need a loop thread, which ends when the test closes the channel and joins it. What arrived is
 * then read back from the fake aggregator as text lines or decoded frames, and the completion
 * token is taken from a channel of capacity one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/binary_sender.h"
#include "core/aggregator/encode.h"
#include "core/aggregator/fake_aggregator.h"
#include "core/aggregator/send_loops.h"
#include "core/ts/ts.h"
#include "rt/panic.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::aggregator {
namespace {

using std::chrono::seconds;
using telemetry::Sample;

constexpr std::string_view kAgent = "qx-pgsql-metrics";
// Written out in full rather than built from kAgent, so the tests also pin the scrubbing of dashes
// to underscores.
constexpr std::string_view kSelfCount = "agents.qx_pgsql_metrics.metrics_sent.count";

// Keeps lines in memory for comparison. Fatal may not return, so it panics instead of exiting,
// which leaves the test process alive to report the failure.
struct RecordingLogger : Logger {
  std::vector<std::string> lines;
  void Print(std::string_view msg) override { lines.emplace_back(msg); }
  [[noreturn]] void Fatal(std::string_view msg) override {
    rt::RaisePanic("fatal: " + std::string(msg));
  }
};

// Point i is named prefix plus i and has the value i, so a received name tells which value belongs
// to it. The self-count point is not added here; the loops do that.
Sample MakeSample(uint64_t host, uint32_t ts, int points,
                  std::string_view prefix = "pgsql.status.m", char type = 'g') {
  Sample s = telemetry::NewSample();
  s.Host = host;
  s.Timestamp = ts;
  for (int i = 0; i < points; ++i) s.Add(std::string(prefix) + std::to_string(i), i, type);
  return s;
}

// A closed channel holding `samples`: a loop reads them and ends.
rt::Chan<Sample> Feed(std::vector<Sample> samples) {
  // There is no reader yet, so the capacity must equal the number of samples or a Send below would
  // block.
  rt::Chan<Sample> ch(samples.size());
  for (Sample& s : samples) ch.Send(std::move(s));
  ch.Close();
  return ch;
}

// A final line feed ends the last line and adds no empty one: "a\nb\n" and "a\nb" both give two
// lines, and empty text gives none.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Returns the panic's text, or an empty string when f returns normally. Exceptions of other types
// pass through and fail the test.
std::string PanicOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const rt::Panic& p) {
    return p.value();
  }
  return "";
}

// Port 0 lets the system choose a free port, so callers must take it from address(). On failure
// the result is null, since ASSERT cannot be used in a function that returns a value; callers
// assert it themselves.
std::unique_ptr<fake::FakeAggregator> Udp() {
  auto f = fake::FakeAggregator::ListenUdp("127.0.0.1:0");
  EXPECT_TRUE(f.ok()) << f.error().message();
  return f.ok() ? std::move(f).value() : nullptr;
}

TEST(TextLoop, OneDatagramOfLinesPerSampleWithTheSelfCount) {
  auto agg = Udp();
  ASSERT_TRUE(agg);
  rt::Chan<int> done(1);
  SendToAggregator(Feed({MakeSample(12, 100, 2), telemetry::NewSample(), MakeSample(0, 101, 1)}),
                   done, agg->address(), kAgent, nullptr);
  // The loop has already returned on this thread, so the token must be there without waiting.
  EXPECT_EQ(done.TryRecv().value, 1);
  ASSERT_TRUE(agg->WaitForPackets(2, seconds(30)));
  rt::Sleep(std::chrono::milliseconds(100));  // nothing more may come
  auto p = agg->Packets();
  ASSERT_EQ(p.size(), 2u);  // the sample without points gives none
  EXPECT_EQ(p[0].bytes.back(), '\n');
  std::vector<std::string> lines = SplitLines(p[0].bytes);
  // Sorted so that the comparison does not depend on the order of points within a sample. Host 12
  // leads its lines, while host 0 in the second datagram is left out.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"12 agents.qx_pgsql_metrics.metrics_sent.count 2 c",
                                             "12 pgsql.status.m0 0 g", "12 pgsql.status.m1 1 g"}));
  lines = SplitLines(p[1].bytes);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"agents.qx_pgsql_metrics.metrics_sent.count 1 c",
                                             "pgsql.status.m0 0 g"}));
}

TEST(TextLoop, SplitsWhenTheLinesReachADatagram) {
  auto agg = Udp();
  ASSERT_TRUE(agg);
  SendToAggregator(Feed({MakeSample(5, 100, 60, "pgsql.processlist.some_longer_name_")}),
                   rt::Chan<int>(), agg->address(), "", nullptr);
  // Two packets are the proof that the sample was split; the loop below accepts any larger number
  // as well.
  ASSERT_TRUE(agg->WaitForPackets(2, seconds(30)));
  rt::Sleep(std::chrono::milliseconds(100));
  size_t lines = 0;
  auto p = agg->Packets();
  for (size_t i = 0; i < p.size(); ++i) {
    const std::string& b = p[i].bytes;
    if (b.back() != '\n') {
      // Written at the threshold: whole lines, the last without a line feed.
      EXPECT_GE(b.size(), kMaxDatagramSize);
      // The longest line here is 44 bytes, as in "5 pgsql.processlist.some_longer_name_59 59 g",
      // so the line that crosses the threshold overshoots it by less than 60.
      EXPECT_LT(b.size(), kMaxDatagramSize + 60);
    } else {
      // The rest of the sample, below the threshold.
      EXPECT_EQ(i + 1, p.size());
      EXPECT_LE(b.size(), kMaxDatagramSize);
    }
    for (const std::string& l : SplitLines(b)) {
      EXPECT_EQ(l.rfind("5 pgsql.processlist.some_longer_name_", 0), 0u) << l;
      ++lines;
    }
  }
  EXPECT_EQ(lines, 60u);  // no agent name: no self-count point
}

TEST(TextLoop, RefusesAStreamTransport) {
  testbed::TempDir dir;
  rt::Chan<int> done(1);
  EXPECT_EQ(
      PanicOf([&] { SendToAggregator(Feed({}), done, dir.path() + "/ipc.gob", kAgent, nullptr); }),
      "plain over unix socket not yet supported");
  EXPECT_EQ(done.TryRecv().value, 1);
}

TEST(TextLoop, UnknownTypeEndsTheLoopWithItsToken) {
  rt::Chan<int> done(1);
  EXPECT_EQ(PanicOf([&] {
              // The type character is appended to the message without a space, hence "typeq"
              // below.
              SendToAggregator(Feed({MakeSample(1, 1, 1, "a", 'q')}), done,
                               std::string(kDummyAddress), kAgent, nullptr);
            }),
            "unimplemented typeq");
  EXPECT_EQ(done.TryRecv().value, 1);
}

TEST(Loops, ClientThatCannotBeMade) {
  // Through the logger: its fatal line, exit status 1.
  testbed::ChildResult r = testbed::RunInChild([] {
    SinkLogger logger;
    SendGobsToAggregator(Feed({}), rt::Chan<int>(), "127.0.0.1", kAgent, &logger);
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unable to create client for 127.0.0.1 : address 127.0.0.1: missing port "
                       "in address\n"),
            std::string::npos)
      << r.err;
  // The line goes to the sink directly and so carries no level tag.
  EXPECT_EQ(r.err.find("[FATAL]"), std::string::npos) << r.err;
  // Without one: a panic, and the token still comes back.
  rt::Chan<int> done(1);
  EXPECT_EQ(PanicOf([&] { SendToAggregator(Feed({}), done, "127.0.0.1", kAgent, nullptr); }),
            "unable to create client");
  EXPECT_EQ(done.TryRecv().value, 1);
}

TEST(Loops, TokenIsNotOfferedTwice) {
  // A loop run again after a panic finds the first token still there; it
  // must end anyway rather than block on the full channel.
  rt::Chan<int> done(1);
  done.Send(1);
  SendGobsToAggregator(Feed({}), done, std::string(kDummyAddress), kAgent, nullptr);
  EXPECT_EQ(done.Len(), 1u);
}

TEST(StreamLoop, FramesCarryEveryPointAndSurviveAReconnect) {
  testbed::TempDir dir;
  auto f = fake::FakeAggregator::ListenUnix(dir.path() + "/ipc.gob");
  ASSERT_TRUE(f.ok()) << f.error().message();
  auto& agg = *f;
  rt::Chan<Sample> ch(10);
  rt::Chan<int> done(1);
  RecordingLogger logger;
  std::thread loop([&] { SendGobsToAggregator(ch, done, agg->address(), kAgent, &logger); });

  // 1000 points need several frames of at most 7735 bytes.
  Sample big = MakeSample(77, 1234, 1000);
  big.Add(std::string(300, 'n'), 1, 'g');  // cannot be encoded: skipped, the rest still goes
  ch.Send(big);
  std::map<std::string, double> got;
  // Rebuilds the map from all packets on each poll, so a name counts once however often it is
  // seen. A frame that does not decode returns true to stop the wait at once, as waiting longer
  // cannot mend it.
  auto received = [&] {
    got.clear();
    for (const fake::Packet& p : agg->Packets()) {
      auto d = fake::Decode(p.bytes);
      EXPECT_TRUE(d.ok()) << d.error().message();
      if (!d.ok()) return true;
      EXPECT_LE(p.bytes.size(), kMaxFrameSize);
      EXPECT_EQ(d->host, 77u);
      EXPECT_EQ(d->timestamp, 1234u);
      for (const fake::Point& pt : d->points) got[pt.name] = pt.value;
    }
    return got.size() >= 1001;
  };
  // The result is not needed: got keeps the last poll's contents, and the checks below fail if the
  // wait ran out.
  testbed::WaitUntil(received, seconds(30));
  EXPECT_GE(agg->PacketCount(), 4u);  // 27-byte records: about 285 to a frame
  // The 1000 encodable points plus the self-count point. The self-count's value is also 1001, but
  // for another reason: 1000 points plus the one that was skipped.
  EXPECT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[std::string(kSelfCount)], 1001);  // the skipped point was counted
  EXPECT_EQ(got["pgsql.status.m999"], 999);
  EXPECT_EQ(logger.lines, std::vector<std::string>{"encodeObservationsBinbuf returned 0"});

  // The aggregator restarts: a sample may be lost, later ones arrive on a
  // new connection.
  agg->DropConnections();
  // Taken after the old connection is closed, so a higher count later means that a frame came over
  // a new one.
  size_t before = agg->PacketCount();
  // One sample is not enough, because the write that discovers the closed connection may lose its
  // data. The loop allows up to 50 attempts of 100 ms each and stops at the first arrival.
  for (int i = 0; i < 50 && agg->PacketCount() == before; ++i) {
    ch.Send(MakeSample(77, 1235, 1));
    agg->WaitForPackets(before + 1, std::chrono::milliseconds(100));
  }
  EXPECT_GT(agg->PacketCount(), before);
  // The first connection and a single reconnect; repeated sends must reuse the new one.
  EXPECT_EQ(agg->Connections(), 2);
  ch.Close();
  // Joined before the locals go out of scope, as the thread uses the channel, the logger and the
  // aggregator by reference.
  loop.join();
  EXPECT_EQ(done.TryRecv().value, 1);
}

TEST(PacedLoop, EveryPointOfFourSecondlyBurstsArrivesWithinItsSecond) {
  auto agg = Udp();
  ASSERT_TRUE(agg);
  rt::Chan<Sample> ch(400);
  rt::Chan<int> done(1);
  RecordingLogger logger;
  std::thread loop([&] { SendGobsToAggregator(ch, done, agg->address(), kAgent, &logger); });

  // Bursts of 2500 samples at the start of each second, as collectors on
  // one ticker produce them; a fifth of that in the sanitizer builds, whose
  // encoder is several times slower (the rate itself is the benchmark's).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kPerSecond = 500;
#else
  constexpr int kPerSecond = 2500;
#endif
  constexpr int kSamples = 4 * kPerSecond, kPoints = 3;
  std::map<uint32_t, int> sent_per_second;
  for (int i = 0; i < kSamples; ++i) {
    if (i % kPerSecond == 0) {
      auto now = std::chrono::system_clock::now();
      // Rounds up to the next whole second and adds 5 ms: at 10.300 the burst starts at 11.005,
      // clear of the boundary.
      auto next = std::chrono::ceil<seconds>(now) + std::chrono::milliseconds(5);
      std::this_thread::sleep_until(next);
    }
    // Read again for each sample, so a burst that takes long still stamps each sample with the
    // second in which it was made.
    uint32_t now = ts::Now();
    Sample s = MakeSample(9, now, kPoints, "s" + std::to_string(i) + ".p");
    ++sent_per_second[now];
    ch.Send(s);
  }
  ch.Close();
  loop.join();
  EXPECT_EQ(done.TryRecv().value, 1);
  // One packet per sample is expected, since three short points and the self-count fit in one
  // datagram.
  ASSERT_TRUE(agg->WaitForPackets(kSamples, seconds(60)));

  size_t points = 0, self_counts = 0, late = 0;
  for (const fake::Packet& p : agg->Packets()) {
    auto d = fake::Decode(p.bytes);
    ASSERT_TRUE(d.ok()) << d.error().message();
    // Compares whole seconds: a sample stamped in one second but received in the next is late,
    // however small the gap.
    if (ts::FromTime(p.at) != d->timestamp) ++late;
    for (const fake::Point& pt : d->points) {
      ++points;
      if (pt.name == kSelfCount) {
        EXPECT_EQ(pt.value, kPoints);
        ++self_counts;
      }
    }
  }
  // Three points and one self-count per sample: 10000 samples give 40000 points, or 2000 give 8000
  // in the sanitizer builds.
  EXPECT_EQ(points, static_cast<size_t>(kSamples * (kPoints + 1)));
  EXPECT_EQ(self_counts, static_cast<size_t>(kSamples));
  EXPECT_EQ(late, 0u);
  EXPECT_TRUE(logger.lines.empty());
}

// A client that records writes and fails on demand.
struct ScriptedClient : Client {
  std::vector<std::string> writes;
  int resets = 0;
  std::function<WriteResult(std::string_view)> reply;
  rt::Error Close() override { return rt::Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  WriteResult Write(std::string_view buf) override {
    writes.emplace_back(buf);
    return reply ? reply(buf) : WriteResult{buf.size(), rt::Error()};
  }
};

TEST(BinarySampleSender, FailedWritesResetAndReportOncePerMinute) {
  ScriptedClient client;
  RecordingLogger logger;
  BinarySampleSender sender(client, kMaxDatagramSize, &logger);
  Sample s = MakeSample(1, 2, 40, "pgsql.status.a_rather_long_metric_name_");
  client.reply = [](std::string_view) { return WriteResult{0, rt::Error::New("boom")}; };
  sender.Send(s);
  // Every datagram of the sample is still tried.
  ASSERT_EQ(client.writes.size(), 5u);
  // One reset for each failed write, not one for the sample, while the report limit lets only the
  // first failure through.
  EXPECT_EQ(client.resets, 5);
  ASSERT_EQ(logger.lines.size(), 1u);
  // The reported counts are those of the first datagram, so they are decoded from it rather than
  // fixed in the test.
  auto d = fake::Decode(client.writes[0]);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(logger.lines[0],
            rt::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent 0 "
                        "bytes- boom",
                        d->count, client.writes[0].size()));
  // A short write without an error counts as a failure too.
  client.reply = [](std::string_view b) { return WriteResult{b.size() - 1, rt::Error()}; };
  sender.Send(MakeSample(1, 2, 1));
  EXPECT_EQ(client.resets, 6);
  EXPECT_EQ(logger.lines.size(), 1u);  // within the minute
}

// A single point named "a" makes 27 bytes, so the scripted write reports 26. The missing error
// prints as <nil>, and calling the sender directly adds no self-count, hence 1 obs.
TEST(BinarySampleSender, ShortWriteMessage) {
  ScriptedClient client;
  client.reply = [](std::string_view b) { return WriteResult{b.size() - 1, rt::Error()}; };
  RecordingLogger logger;
  BinarySampleSender sender(client, kMaxDatagramSize, &logger);
  Sample s = telemetry::NewSample();
  s.Add("a", 1, 'g');
  sender.Send(s);
  EXPECT_EQ(logger.lines,
            std::vector<std::string>{
                "error sending gob (1 obs 27 bytes) to aggregator: sent 26 bytes- <nil>"});
}

}  // namespace
}  // namespace qx::aggregator
