#include "core/aggregator/pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kSecond = 1'800'000'000;

Pacer::Time At(uint32_t second, int ms) { return Pacer::Time(seconds(second)) + milliseconds(ms); }

// A sample whose points are named "<id>.<i>"; the id tells the sends apart.
telemetry::Sample Sample(int id, int points, uint32_t ts = kSecond) {
  telemetry::Sample s = telemetry::NewSample();
  s.Timestamp = ts;
  for (int i = 0; i < points; ++i) s.Add(std::to_string(id) + "." + std::to_string(i), i, 'g');
  return s;
}

int IdOf(const telemetry::Sample& s) {
  const std::string name = s.GetObservations().at(0).Name;
  return std::stoi(name.substr(0, name.find('.')));
}

struct PacerTest : ::testing::Test {
  std::vector<int> sent;
  Pacer pacer{[this](const telemetry::Sample& s) { sent.push_back(IdOf(s)); }};
};

TEST_F(PacerTest, EarlierSecondGoesAtOnce) {
  pacer.OnSample(Sample(1, 2), At(kSecond, 100));
  pacer.OnSample(Sample(2, 2, kSecond - 1), At(kSecond, 5));
  EXPECT_EQ(sent, std::vector<int>{2});
  EXPECT_EQ(pacer.pending(), 1u);
  EXPECT_EQ(pacer.points_queued(), 2);
}

TEST_F(PacerTest, TimestampsCompareAsUnsignedSeconds) {
  // The largest 32-bit second is later than any current second, not earlier.
  pacer.OnSample(Sample(1, 1, 0xffffffffu), At(kSecond, 100));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pacer.pending(), 1u);
}

TEST_F(PacerTest, LateSampleFollowsTheWholePendingList) {
  pacer.OnSample(Sample(1, 10), At(kSecond, 100));
  pacer.OnSample(Sample(2, 20), At(kSecond, 200));
  pacer.OnSample(Sample(3, 5), At(kSecond, 800));
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pacer.pending(), 0u);
  EXPECT_EQ(pacer.points_sent(), 0);
  EXPECT_DOUBLE_EQ(pacer.average(), (14 * 100.0 + 30) / 15);
  EXPECT_EQ(pacer.points_queued(), 0);
  // With nothing queued the average stays as it is.
  pacer.OnSample(Sample(4, 5), At(kSecond, 900));
  EXPECT_DOUBLE_EQ(pacer.average(), (14 * 100.0 + 30) / 15);
}

TEST_F(PacerTest, NoFlushInTheFirstTick) {
  pacer.OnSample(Sample(1, 1), At(kSecond, 1));
  pacer.OnTick(At(kSecond, 29));
  EXPECT_TRUE(sent.empty());
}

TEST_F(PacerTest, PacedFlushSendsAtLeastOneSample) {
  for (int i = 1; i <= 3; ++i) pacer.OnSample(Sample(i, 1), At(kSecond, 2));
  // 1 ms into the window: a budget of 0 points still lets one out.
  pacer.OnTick(At(kSecond, 30));
  EXPECT_EQ(sent, std::vector<int>{1});
  EXPECT_EQ(pacer.points_sent(), 1);
  // Again a budget below what was sent already: one more.
  pacer.OnTick(At(kSecond, 31));
  EXPECT_EQ(sent, (std::vector<int>{1, 2}));
}

TEST_F(PacerTest, PacedFlushFollowsBudgetAndCap) {
  for (int i = 1; i <= 40; ++i) pacer.OnSample(Sample(i, 1), At(kSecond, 2));
  // 22 ms into the window: budget int(22/725 * 100) = 3 points.
  pacer.OnTick(At(kSecond, 51));
  EXPECT_EQ(sent.size(), 3u);
  // Late in the window the budget is large, the cap (3*100+25)/50 = 6.
  pacer.OnTick(At(kSecond, 700));
  EXPECT_EQ(sent.size(), 9u);
  EXPECT_EQ(pacer.points_sent(), 9);
  // After the window the rest goes out whole, oldest first, and the count
  // starts again.
  pacer.OnSample(Sample(100, 50), At(kSecond, 701));
  sent.clear();
  pacer.OnTick(At(kSecond, 726));
  ASSERT_EQ(sent.size(), 32u);
  EXPECT_EQ(sent.front(), 10);
  EXPECT_EQ(sent.back(), 100);
  EXPECT_EQ(pacer.points_sent(), 0);
}

TEST_F(PacerTest, PointsSentCarryOverWhenTheListEmptiesEarly) {
  pacer.OnSample(Sample(1, 5), At(kSecond, 2));
  pacer.OnTick(At(kSecond, 400));
  EXPECT_EQ(pacer.points_sent(), 5);
  pacer.OnTick(At(kSecond, 800));  // nothing pending: no whole flush
  EXPECT_EQ(pacer.points_sent(), 5);
  // Next second, early: budget int(1/725*100) - 5 < 0, still one sample.
  pacer.OnSample(Sample(2, 1, kSecond + 1), At(kSecond + 1, 5));
  pacer.OnSample(Sample(3, 1, kSecond + 1), At(kSecond + 1, 5));
  pacer.OnTick(At(kSecond + 1, 30));
  EXPECT_EQ(sent, (std::vector<int>{1, 2}));
}

TEST_F(PacerTest, FlushWholeSendsOldestFirst) {
  for (int i = 1; i <= 3; ++i) pacer.OnSample(Sample(i, 1), At(kSecond, 2));
  pacer.FlushWhole();
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pacer.pending(), 0u);
}

}  // namespace
}  // namespace qx::aggregator
