/*
 * Trains stall detectors on made-up series, then offers one decisive pair and checks whether a
 * fault comes back; the grid test looks only at the models built. Steady and the train helper
 * supply the pairs the optimizers need before a model can be selected. Update also learns the pair
 * it judges, so cases that need the same starting state build a new detector.
 */
#include "afd/detector/stall/stall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qx::afd::stall {
namespace {

// Default grid: five level factors (0.01 to 0.0244, as 0.0305 is past 0.03) times five multipliers
// give 25. Disk grid: eight times five give 40.
TEST(StallDetector, ModelGrids) {
  struct Case {
    const Config* config;
    size_t models;
    const char* first;
    const char* last;
  } cases[] = {
      {&kDefaultConfig, 25, "(a=0.0100, b=0.0000, m=2.1000)", "(a=0.0244, b=0.0000, m=5.1270)"},
      {&kDiskConfig, 40, "(a=0.0002, b=0.0009, m=3.0000)", "(a=0.0010, b=0.0009, m=7.3242)"},
  };
  for (const Case& c : cases) {
    Detector d(*c.config);
    for (const auto* opt : {&d.Throughput(), &d.Concurrency()}) {
      ASSERT_EQ(opt->Models().size(), c.models);
      EXPECT_EQ(opt->Models().front()->String().rfind(c.first, 0), 0u);
      EXPECT_EQ(opt->Models().back()->String().rfind(c.last, 0), 0u);
    }
  }
  // The second level factor of the default grid starts the sixth model.
  EXPECT_EQ(
      Detector().Throughput().Models()[5]->String().rfind("(a=0.0125, b=0.0000, m=2.1000)", 0), 0u);
}

// Even with a hit on every pair, the fastest default model (a = 0.0244) would have a coverage of
// at most about 0.54 after 31 pairs, short of 0.8.
TEST(StallDetector, NothingWhileWarmingUp) {
  Detector d;
  const double wild[] = {0, 1e9, -5, std::numeric_limits<double>::quiet_NaN(), 3};
  for (int i = 0; i < 31; ++i) {
    EXPECT_FALSE(d.Update(wild[i % 5], wild[(i + 2) % 5]).has_value()) << i;
  }
}

// A steady server: throughput 100 per second, `conc` sessions busy, long
// enough for every model's coverage to pass 0.8.
Detector Steady(double conc, const Config& config = kDefaultConfig) {
  Detector d(config);
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(d.Update(100, conc).has_value());
  return d;
}

TEST(StallDetector, SteadySeriesStallsWithInfiniteSeverity) {
  Detector d = Steady(10);
  auto f = d.Update(0, 50);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Detector, "stall");
  EXPECT_EQ(f->Duration, 0);
  EXPECT_TRUE(std::isinf(f->Severity));
  // The coverage is 1 - 0.99^198 = 0.8633: of the 200 pairs, the first only sets the level and the
  // second counts as a miss.
  EXPECT_EQ(f->Diagnostics,
            "{t: 0.000000 (100.000000, 100.000000), c: 50.000000 (10.000000, 10.000000)} "
            "ms{t: [(a=0.0100, b=0.0000, m=2.1000){l=100.0000 t=0.0000 e=(0.0000, 0.0000) "
            "c=0.8633}], c: [(a=0.0100, b=0.0000, m=2.1000){l=10.0000 t=0.0000 e=(0.0000, "
            "0.0000) c=0.8633}]");
}

TEST(StallDetector, BothSeriesMustLeaveTheirIntervals) {
  // Without error the intervals shrink to the points 100 and 10. The outer two pairs lower only
  // throughput, the inner two raise only concurrency.
  for (auto [t, c] : {std::pair{0.0, 10.0}, {100.0, 50.0}, {101.0, 1000.0}, {-1e9, 9.0}}) {
    Detector d = Steady(10);
    EXPECT_FALSE(d.Update(t, c).has_value()) << t << " " << c;
  }
}

TEST(StallDetector, ConcurrencyLevelMustReachFourMultipliers) {
  // 4 x 2.1 = 8.4 with the default configuration.
  EXPECT_FALSE(Steady(8).Update(0, 50).has_value());
  // A level equal to the bound passes; only a lower one is refused.
  EXPECT_TRUE(Steady(8.4).Update(0, 50).has_value());
}

// A noisy server gives finite severities; the threshold is inclusive.
TEST(StallDetector, SeverityThresholdIsInclusive) {
  // The series is fixed, so each detector trained here reaches the same state and severities can
  // be compared exactly.
  auto train = [](const Config& c) {
    Detector d(c);
    for (int i = 0; i < 300; ++i) d.Update(100 + (i % 3), 20 + (i % 2) * 2);
    return d;
  };
  Detector probe = train(kDefaultConfig);
  auto f = probe.Update(50, 40);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(std::isfinite(f->Severity));
  ASSERT_GT(f->Severity, 6);

  Config at = kDefaultConfig;
  at.MinSeverityThreshold = f->Severity;
  auto g = train(at).Update(50, 40);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Severity, f->Severity);

  Config above = kDefaultConfig;
  // The next double above the severity, the smallest step that must suppress the fault.
  above.MinSeverityThreshold = std::nextafter(f->Severity, INFINITY);
  EXPECT_FALSE(train(above).Update(50, 40).has_value());
}

}  // namespace
}  // namespace qx::afd::stall
