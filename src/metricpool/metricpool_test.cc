#include "metricpool/metricpool.h"

#include "gtest/gtest.h"

namespace qx::metricpool {
namespace {

using namespace std::chrono_literals;

TEST(Pool, KeepsFreshValuesAndForgetsStaleOnes) {
  auto now = std::chrono::system_clock::time_point{} + 1'000'000s;
  auto pool = New({7, 360s, [&] { return now; }});
  pool->Update("aws.rds.cpu", 'g', 1.5);
  pool->Update("aws.rds.iops", 'g', 3);
  now += 100s;
  pool->Update("aws.rds.iops", 'c', 4);  // a new type letter replaces the old one
  now += 260s;                           // cpu is exactly one timeout old
  telemetry::Sample s = pool->Sample();
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(static_cast<uint32_t>(s.Timestamp), 1'000'360u);
  ASSERT_EQ(s.GetNumMetrics(), 1u);
  const auto& p = s.Points->at("aws.rds.iops");
  EXPECT_EQ(p.Value, 4);
  EXPECT_EQ(p.Type, 'c');
  // A sample already returned does not see later updates; cpu is gone.
  pool->Update("aws.rds.iops", 'c', 5);
  EXPECT_EQ(s.Points->at("aws.rds.iops").Value, 4);
  EXPECT_EQ(pool->Sample().GetNumMetrics(), 1u);
}

TEST(Pool, DefaultTimeoutAndEmptyPool) {
  auto now = std::chrono::system_clock::time_point{} + 500s;
  auto pool = New({1, 0s, [&] { return now; }});
  EXPECT_EQ(pool->Sample().GetNumMetrics(), 0u);
  pool->Update("x", 'g', 1);
  now += 59s;
  EXPECT_EQ(pool->Sample().GetNumMetrics(), 1u);
  now += 1s;
  EXPECT_EQ(pool->Sample().GetNumMetrics(), 0u);
}

}  // namespace
}  // namespace qx::metricpool
