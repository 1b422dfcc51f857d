#include "perks/quantile/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace qx::quantile {
namespace {

TEST(StreamTest, EmptyAnswersZero) {
  Stream s = NewTargeted({0.99});
  for (double q : {0.0, 0.5, 0.99}) EXPECT_EQ(s.Query(q), 0) << q;
}

// Below one full buffer the answer is the buffer's own order statistic,
// whatever the order of insertion.
TEST(StreamTest, SmallSetsAnswerFromTheBuffer) {
  Stream one = NewTargeted({0.99});
  one.Insert(7);
  EXPECT_EQ(one.Query(0.99), 7);

  Stream up = NewTargeted({0.99});
  Stream down = NewTargeted({0.99});
  for (int i = 1; i <= 100; ++i) up.Insert(i);
  for (int i = 100; i >= 1; --i) down.Insert(i);
  EXPECT_EQ(up.Query(0.99), 99);
  EXPECT_EQ(down.Query(0.99), 99);
  EXPECT_EQ(down.Query(0.5), 50);
  EXPECT_EQ(up.Count(), 0);  // nothing merged yet
}

TEST(StreamTest, FullBufferMergesAndLaterQueriesSeeThePendingValues) {
  Stream s = NewTargeted({0.99});
  for (int i = 0; i < 499; ++i) s.Insert(1);
  EXPECT_EQ(s.Count(), 0);
  s.Insert(1);  // the 500th
  EXPECT_EQ(s.Count(), 500);
  EXPECT_LT(s.SummarySize(), 500u);
  for (int i = 0; i < 20; ++i) s.Insert(1000);  // pending in the buffer
  EXPECT_EQ(s.Count(), 500);
  EXPECT_EQ(s.Query(0.99), 1000);
  EXPECT_EQ(s.Count(), 520);
}

// The p99 of a long stream stays within the targeted rank error, and the
// summary stays small, whether the values come shuffled, ascending or
// descending (descending values all land below the summary's entries).
TEST(StreamTest, AccurateAndCompactForLongStreams) {
  constexpr int kN = 200000;
  std::vector<double> values(kN);
  for (int i = 0; i < kN; ++i) values[i] = i + 1;
  std::vector<double> shuffled = values;
  std::mt19937_64 rng(42);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<double> descending(values.rbegin(), values.rend());

  const std::vector<double>* inputs[] = {&shuffled, &values, &descending};
  for (double eps : {0.01, 0.001}) {
    for (int k = 0; k < 3; ++k) {
      Stream s = NewTargeted({0.99});
      s.SetEpsilon(eps);
      for (double v : *inputs[k]) s.Insert(v);
      // f(0.99n) = 2*eps*n bounds an entry's width near the target; the
      // query may land one entry above it.
      EXPECT_NEAR(s.Query(0.99), 0.99 * kN, 4 * eps * kN) << "eps " << eps << " input " << k;
      EXPECT_LT(s.SummarySize(), 1000u) << "eps " << eps << " input " << k;
    }
  }
}

TEST(StreamTest, ResetEmptiesButKeepsEpsilonAndTargets) {
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(0.001);
  for (int i = 0; i < 1200; ++i) s.Insert(i);
  s.Reset();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.SummarySize(), 0u);
  EXPECT_EQ(s.Query(0.99), 0);
  for (int i = 1; i <= 100; ++i) s.Insert(i);
  EXPECT_EQ(s.Query(0.99), 99);
}

}  // namespace
}  // namespace qx::quantile
