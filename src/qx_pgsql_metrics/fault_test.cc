/*
 * Checks the stall detector at two levels. The pairing tests feed FaultPairing single observations
 * and compare the rate of each completed pair. The episode tests use Noisy to build a per-second
 * series, and Script to push it through detectFaults on its own thread and collect what comes out:
 * opened episodes on the tracker channel, closed ones on the api channel, and fault counts as
 * metric samples. Series index i is second 1000 + i throughout, so expected times can be read off
 * the index.
 */
#include "qx_pgsql_metrics/fault.h"

#include <gtest/gtest.h>

#include <thread>

namespace qx::main {
namespace {

faultObservation Obs(double v, uint32_t t) { return faultObservation{v, ts::Ts(t)}; }

// The throughput value is a running counter, so a pair's rate is its growth since the previous
// pair divided by the seconds between them: 1000 at second 10 and 1060 at second 12 give 60 / 2 =
// 30. The first pair has nothing to compare with and gets 0. In the subtract case the concurrency
// is taken off first: 5 - 8 is held at 0, 28 - 8 is 20, so the second rate is 20.
TEST(FaultPairing, PairsBySecondAndRates) {
  struct Step {
    char kind;  // 'T' throughput, 'C' concurrency
    double value;
    uint32_t ts;
    double rate;  // of the pair it completes; -1: no pair
  };
  struct Case {
    const char* name;
    bool subtract;
    std::vector<Step> steps;
  } cases[] = {
      {"rate over two seconds",
       false,
       {{'T', 1000, 10, -1}, {'C', 5, 10, 0}, {'T', 1060, 12, -1}, {'C', 6, 12, 30}}},
      {"a partner from another second waits",
       false,
       {{'T', 10, 10, -1}, {'C', 1, 10, 0}, {'T', 20, 12, -1}, {'C', 1, 11, -1}, {'C', 1, 12, 5}}},
      {"counter going backwards restarts the rate",
       false,
       {{'T', 100, 10, -1},
        {'C', 1, 10, 0},
        {'T', 50, 11, -1},
        {'C', 1, 11, 0},
        {'T', 80, 12, -1},
        {'C', 1, 12, 30}}},
      {"the same second twice", false, {{'T', 100, 10, -1}, {'C', 1, 10, 0}, {'C', 1, 10, 0}}},
      {"subtract: below the concurrency counts as 0",
       true,
       {{'T', 5, 10, -1}, {'C', 8, 10, 0}, {'T', 28, 11, -1}, {'C', 8, 11, 20}}},
  };
  for (const Case& c : cases) {
    FaultPairing p(c.subtract);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto pair =
          s.kind == 'T' ? p.Throughput(Obs(s.value, s.ts)) : p.Concurrency(Obs(s.value, s.ts));
      // A negative expected rate means the step must leave its observation waiting, so there is no
      // pair to inspect further.
      if (s.rate < 0) {
        EXPECT_FALSE(pair.has_value()) << c.name << " step " << i;
        continue;
      }
      // This has to be an ASSERT, because the next lines dereference the optional.
      ASSERT_TRUE(pair.has_value()) << c.name << " step " << i;
      EXPECT_EQ(pair->rate, s.rate) << c.name << " step " << i;
      EXPECT_EQ(static_cast<uint32_t>(pair->timestamp), s.ts);
    }
  }
}

// Runs the task over a scripted series: throughput grows by `rates[i]`
// per second, concurrency is `conc[i]`.
struct Outcome {
  // An episode shows up in tracker when it opens and in api when it closes, so one finished
  // episode leaves an event in both.
  std::vector<api_client::Event> tracker, api;
  std::vector<telemetry::Sample> counts;
};

Outcome Script(const std::vector<double>& rates, const std::vector<double>& conc, bool pileup) {
  // Nothing reads these channels until the task has ended, so their capacity must exceed what a
  // script can produce.
  rt::Chan<telemetry::Sample> metrics(1000);
  rt::Chan<api_client::Event> api(1000), tracker(1000);
  // Unbuffered, so that each observation is taken before the next is sent.
  rt::Chan<faultObservation> tput(0), cobs(0);
  rt::Chan<int> done(1);
  std::thread task([&] {
    detectFaults(metrics, api, tracker, tput, cobs, false, "pgsql.status.questions", 17, pileup);
    done.Send(1);
  });
  double counter = 0;
  for (size_t i = 0; i < rates.size(); ++i) {
    // detectFaults expects a running counter, so the per-second rates are summed up before
    // sending.
    counter += rates[i];
    tput.Send(Obs(counter, 1000 + i));
    cobs.Send(Obs(conc[i], 1000 + i));
  }
  // Closing the inputs is what lets detectFaults return; without it the Recv on done would wait
  // forever.
  tput.Close();
  cobs.Close();
  done.Recv();
  task.join();
  Outcome r;
  // The task has been joined, so nothing is added any more and a failed TryRecv means the channel
  // is drained.
  for (auto e = tracker.TryRecv(); e.ok(); e = tracker.TryRecv()) r.tracker.push_back(*e.value);
  for (auto e = api.TryRecv(); e.ok(); e = api.TryRecv()) r.api.push_back(*e.value);
  for (auto s = metrics.TryRecv(); s.ok(); s = metrics.TryRecv()) r.counts.push_back(*s.value);
  return r;
}

// A busy server with some noise: about 100 transactions per second and
// `conc` sessions, long enough for the models to trust their forecasts.
void Noisy(std::vector<double>& rates, std::vector<double>& conc, double base, size_t n) {
  // Both series repeat every four seconds: rates run 98, 100, 102, 100 and sessions base, base +
  // 1, base + 2, base + 1. Values are appended, so calls can be chained around a disturbance.
  for (size_t i = 0; i < n; ++i) {
    rates.push_back(100 + (i % 4 == 0 ? -2 : i % 4 == 2 ? 2 : 0));
    conc.push_back(base + (i % 4 == 0 ? 0 : i % 4 == 2 ? 2 : 1));
  }
}

// Quiet seconds 1000 to 1599 come first, then the stall starts at index 600, which is second 1600.
// The episode is reported open at once with duration 1, and closes at 1603 with duration 3
// although the scripted stall lasts ten seconds.
TEST(DetectFaults, StallEpisodeGoesToTrackerThenBackend) {
  std::vector<double> rates, conc;
  Noisy(rates, conc, 9, 600);
  for (int i = 0; i < 10; ++i) {  // nothing done, sessions pile up
    rates.push_back(0);
    conc.push_back(40);
  }
  Noisy(rates, conc, 9, 50);
  Outcome r = Script(rates, conc, false);
  ASSERT_EQ(r.tracker.size(), 1u);
  ASSERT_EQ(r.api.size(), 1u);
  const api_client::Event& open = r.tracker[0];
  const api_client::Event& closed = r.api[0];
  // The shared UUID is what ties the closing event to the one that opened the episode.
  EXPECT_EQ(open.UUID, closed.UUID);
  EXPECT_EQ(static_cast<uint32_t>(open.Start), 1600u);
  EXPECT_EQ(open.Host, 17u);
  EXPECT_EQ(open.Type, "PostgreSQL Server Stall");
  EXPECT_EQ(open.Category, "stall");
  EXPECT_EQ(open.Metric, "pgsql.status.questions");
  EXPECT_EQ(open.Level, "warn");
  EXPECT_EQ(open.Duration, 1);
  EXPECT_GE(open.Score, 6);
  EXPECT_EQ(open.Message,
            rt::Sprintf("PostgreSQL Server Stall - Duration 1.00s, Severity %.2f", open.Score));
  // The models learn the stall: it is seen for a few pairs, with its
  // highest severity on the first.
  EXPECT_EQ(closed.Duration, 3);
  EXPECT_EQ(closed.Score, open.Score);
  EXPECT_EQ(closed.Message,
            rt::Sprintf("PostgreSQL Server Stall - Duration 3.00s, Severity %.2f", open.Score));
  // The count is sent once, stamped with the second the episode closed rather than the one it
  // began.
  ASSERT_EQ(r.counts.size(), 1u);
  const auto& points = *r.counts[0].Points;
  ASSERT_EQ(points.size(), 1u);
  const telemetry::Specimen& p = points.at("pgsql.status.quorlax_faults");
  EXPECT_EQ(p.Value, 1);
  EXPECT_EQ(p.Type, 'c');
  EXPECT_EQ(r.counts[0].Host, 17u);
  EXPECT_EQ(static_cast<uint32_t>(r.counts[0].Timestamp), 1603u);
}

TEST(DetectFaults, TwoEpisodesEndingTogetherAreCountedOnce) {
  // 100 busy sessions: a pile-up from the 60th second on; a stall at 600;
  // both end at 601.
  std::vector<double> rates, conc;
  Noisy(rates, conc, 100, 600);
  rates.push_back(0);
  conc.push_back(400);
  for (int i = 0; i < 20; ++i) {
    rates.push_back(100);
    conc.push_back(50);
  }
  Outcome r = Script(rates, conc, true);
  // The tracker receives episodes in the order they open, while the api channel gets the stall
  // first even though the pile-up is older.
  ASSERT_EQ(r.tracker.size(), 2u);
  EXPECT_EQ(r.tracker[0].Category, "pile-up");
  EXPECT_EQ(static_cast<uint32_t>(r.tracker[0].Start), 1059u);
  EXPECT_EQ(r.tracker[1].Category, "stall");
  ASSERT_EQ(r.api.size(), 2u);
  EXPECT_EQ(r.api[0].Category, "stall");
  EXPECT_EQ(r.api[1].Category, "pile-up");
  // The pile-up runs from second 1059 to 1601, hence 542.
  EXPECT_EQ(r.api[1].Duration, 542);
  EXPECT_EQ(r.api[1].Score, 40);
  EXPECT_EQ(r.api[1].Message, "PostgreSQL Server Stall - Duration 542.00s, Severity 40.00");
  // Episodes closing in the same second share one sample whose value is their number, here 2.
  ASSERT_EQ(r.counts.size(), 1u);
  EXPECT_EQ(r.counts[0].Points->at("pgsql.status.quorlax_faults").Value, 2);
  EXPECT_EQ(static_cast<uint32_t>(r.counts[0].Timestamp), 1601u);
}

TEST(DetectFaults, PileUpOnlyWhenAsked) {
  // 100 seconds reach well past the 60th, where the pile-up opens in the test above, so the
  // silence here comes from the switch and not from a short series.
  Outcome r = Script(std::vector<double>(100, 0), std::vector<double>(100, 500), false);
  EXPECT_TRUE(r.tracker.empty());
  EXPECT_TRUE(r.api.empty());
}

}  // namespace
}  // namespace qx::main
