#include "queryagent/probability/probability.h"

#include <chrono>
#include <cmath>

#include "gtest/gtest.h"
#include "queryagent/filter/record.h"

namespace qx::probability {
namespace {

using filter::kImportant;
using filter::kSample;
using filter::kUnimportant;
using filter::Result;

// The time of a check at Unix second s.
ts::TimePoint At(ts::Ts s) { return s.Time(); }

TEST(ProbabilityFilterTest, PicksByTheTimeSinceTheQueryWasLastConsidered) {
  double u = 0;  // picked only once a whole interval has passed
  auto f = New(10, 100, [&u] { return u; }).value();
  const filter::Record q = filter::Record(1);
  EXPECT_EQ(f->Check(At(1000), q, {}), kSample) << "never seen";
  EXPECT_EQ(f->Check(At(1009), q, {}), Result());
  EXPECT_EQ(f->Check(At(1018), q, {}), Result()) << "1009 was recorded though not picked";
  EXPECT_EQ(f->Check(At(1028), q, {}), kSample);
  u = 0.5;  // now half an interval will do
  EXPECT_EQ(f->Check(At(1032), q, {}), Result());
  EXPECT_EQ(f->Check(At(1037), q, {}), kSample);
}

TEST(ProbabilityFilterTest, FiveSamplesASecondOverAllQueries) {
  auto f = New(360, 100, [] { return 0.0; }).value();
  EXPECT_EQ(f->Check(At(2000), filter::Record(1), {}), kSample);
  // The same query again in its second is not considered and costs nothing.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(f->Check(At(2000), filter::Record(1), {}), Result());
  // Important events take their share of the allowance as well.
  EXPECT_EQ(f->Check(At(2000), filter::Record(2), kSample | kImportant), kSample | kImportant);
  for (uint64_t id = 3; id <= 5; ++id)
    EXPECT_EQ(f->Check(At(2000), filter::Record(id), {}), kSample);
  EXPECT_EQ(f->Check(At(2000), filter::Record(6), {}), Result());
  EXPECT_EQ(f->Check(At(2001), filter::Record(7), {}), kSample);
  // The sixth was recorded in its second although it had no allowance left.
  EXPECT_EQ(f->Check(At(2001), filter::Record(6), {}), Result());
}

TEST(ProbabilityFilterTest, UnimportantEventsWaitAWholeInterval) {
  auto f = New(10, 100, [] { return 0.0; }).value();
  const filter::Record q = filter::Record(1);
  EXPECT_EQ(f->Check(At(1000), q, kUnimportant), kSample | kUnimportant) << "never seen";
  EXPECT_EQ(f->Check(At(1005), q, kUnimportant), kUnimportant);
  EXPECT_EQ(f->Check(At(1010), q, {}), kSample) << "1005 was not recorded";
  // With IMPORTANT the event is not unimportant: considered and recorded.
  EXPECT_EQ(f->Check(At(1015), q, kImportant | kUnimportant), kImportant | kUnimportant);
  EXPECT_EQ(f->Check(At(1024), q, kUnimportant), kUnimportant) << "1015 was recorded";
}

TEST(ProbabilityFilterTest, OptionsThatTurnItOffAndSizesThatAreRefused) {
  for (auto [interval, slots] : {std::pair{0.5, int64_t{100}},
                                 {360.0, int64_t{0}},
                                 {360.0, int64_t{-3}},
                                 {std::nan(""), int64_t{100}}}) {
    auto f = New(interval, slots);
    ASSERT_TRUE(f.ok());
    EXPECT_NE(dynamic_cast<filter::DummyFilter*>(f->get()), nullptr) << interval << " " << slots;
  }
  auto big = New(360, 1048589);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "NewSketch unsupported size");
  auto f = New(1, 1);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(dynamic_cast<filter::DummyFilter*>(f->get()), nullptr);
}

TEST(ProbabilityFilterTest, OwnGeneratorPicksAboutTheExpectedShare) {
  // One second after the first look, with an interval of 4: picked a quarter
  // of the time. Each query has seconds of its own, clear of the allowance.
  auto f = New(4, 7500).value();
  int picked = 0;
  for (uint64_t id = 1; id <= 2000; ++id) {
    const int64_t t = 10 * static_cast<int64_t>(id);
    EXPECT_EQ(f->Check(At(t), filter::Record(id), {}), kSample);
    picked += f->Check(At(t + 1), filter::Record(id), {}).Sample() ? 1 : 0;
  }
  EXPECT_GT(picked, 400);  // expected 500, standard deviation about 19
  EXPECT_LT(picked, 600);
}

}  // namespace
}  // namespace qx::probability
