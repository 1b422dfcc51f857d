/*
 * Checks both averages against values worked out by hand, with ages that give simple fractions,
 * and the choice between them through their dynamic types.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace qx::ewma {
namespace {

TEST(EwmaTest, WorkedValues) {
  SimpleEWMA s;
  s.Add(10);
  EXPECT_DOUBLE_EQ(s.Value(), 10);
  // The decay is 2/31, so 41*2/31 + 10*29/31 = 372/31 = 12.
  s.Add(41);
  EXPECT_DOUBLE_EQ(s.Value(), 12);

  VariableEWMA v(5);
  for (int i = 0; i < 10; ++i) {
    v.Add(4);
    EXPECT_EQ(v.Value(), 0) << "warm-up sample " << i + 1;
  }
  v.Add(10);  // mean 4 of the warm-up, then 10/3 + 4*2/3
  EXPECT_DOUBLE_EQ(v.Value(), 6);
  v.Add(6);
  EXPECT_DOUBLE_EQ(v.Value(), 6);
}

TEST(EwmaTest, SetEndsTheWarmup) {
  // Age 5 gives a decay of 2/6, so a new sample weighs one third.
  VariableEWMA v(5);
  v.Set(3);
  EXPECT_DOUBLE_EQ(v.Value(), 3);
  v.Add(6);  // 6/3 + 3*2/3
  EXPECT_DOUBLE_EQ(v.Value(), 4);
}

TEST(EwmaTest, NewMovingAveragePicksByAge) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  std::unique_ptr<MovingAverage> v = NewMovingAverage(5);
  // ASSERT, as the lines below use v.
  ASSERT_NE(dynamic_cast<VariableEWMA*>(v.get()), nullptr);
  v->Add(7);
  EXPECT_EQ(v->Value(), 0);  // warming up, unlike the simple average
}

}  // namespace
}  // namespace qx::ewma
