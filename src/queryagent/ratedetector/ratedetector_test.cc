#include "queryagent/ratedetector/ratedetector.h"

#include <chrono>

#include "gtest/gtest.h"

namespace qx::ratedetector {
namespace {

ts::TimePoint At(int64_t s) { return ts::TimePoint(std::chrono::seconds(s)); }

TEST(RateDetectorTest, TheFirstIncrementClosesAnEmptyBucket) {
  for (auto [threshold, iterations] : {std::pair{10.0, 0}, {0.0, 1}, {-1.0, 1}}) {
    Detector d = New(threshold);
    d.Inc(At(9000), 4);
    EXPECT_EQ(d.PreviousAvgRate(), 0);
    EXPECT_EQ(d.IterationsOverThreshold(), iterations) << threshold;
  }
}

TEST(RateDetectorTest, AveragesOverTheSecondsThatCounted) {
  Detector d = New(10);
  d.Inc(At(9000), 5);
  d.Inc(At(9001), 2);
  d.Inc(At(9001), 3);  // same second: not a second one
  d.Inc(At(9500), 1);  // buckets in between had nothing and are skipped
  EXPECT_EQ(d.PreviousAvgRate(), 5);
  EXPECT_EQ(d.Decay(), 5);
  d.Inc(At(9600), 1);
  EXPECT_EQ(d.PreviousAvgRate(), 1);
  EXPECT_EQ(d.Decay(), -4);
}

TEST(RateDetectorTest, HighAfterThreeChangesThatSawAHighBucket) {
  Detector d = New(10);
  for (int64_t bucket = 100; bucket < 104; ++bucket) {
    d.Inc(At(bucket * 90), 20);
    EXPECT_FALSE(d.HighRate()) << bucket;
  }
  d.Inc(At(104 * 90), 19.6);  // closes the fourth high bucket
  EXPECT_TRUE(d.HighRate());
  EXPECT_EQ(d.IterationsOverThreshold(), 3);
  // A fall of more than 0.5 at the last change ends it, though still high.
  d.Inc(At(105 * 90), 1);
  EXPECT_EQ(d.IterationsOverThreshold(), 4);
  EXPECT_NEAR(d.Decay(), -0.4, 1e-9);
  EXPECT_TRUE(d.HighRate());
  d.Inc(At(106 * 90), 1);
  EXPECT_FALSE(d.HighRate());
}

TEST(RateDetectorTest, PrimedByAgeAndTheCountOfHighBuckets) {
  int64_t now = 50000;
  Detector d = New(10, [&now] { return now; });
  const struct {
    int64_t age;
    bool primed;
  } quiet[] = {{0, false}, {100, false}, {179, false}, {180, true}, {359, true}, {360, true}};
  for (const auto& c : quiet) {
    now = 50000 + c.age;
    EXPECT_EQ(d.Primed(), c.primed) << c.age;
  }
  d.Inc(At(90000), 20);
  d.Inc(At(90090), 20);
  d.Inc(At(90180), 20);  // one change saw a high bucket
  ASSERT_EQ(d.IterationsOverThreshold(), 1);
  for (auto [age, primed] : {std::pair{200, false}, {359, false}, {360, true}}) {
    now = 50000 + age;
    EXPECT_EQ(d.Primed(), primed) << age;
  }
}

}  // namespace
}  // namespace qx::ratedetector
