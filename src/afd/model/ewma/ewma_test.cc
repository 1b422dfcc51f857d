#include "afd/model/ewma/ewma.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qx::afd::ewma {
namespace {

TEST(EwmaModel, OneObservationGivesLevelOnly) {
  Model m(0.5, 0, 0.5, 2);
  m.Update(7);
  EXPECT_EQ(m.Mean(), 7);
  EXPECT_EQ(m.Coverage(), 0);
  interval::Interval i = m.PredictionInterval();
  EXPECT_TRUE(std::isnan(i.Lower()));
  EXPECT_TRUE(std::isnan(i.Upper()));
  EXPECT_FALSE(i.Contains(7));
  EXPECT_EQ(i.String(), "(NaN, NaN)");
}

TEST(EwmaModel, SecondObservationSetsBothErrors) {
  Model m(0.5, 0, 0.5, 2);
  m.Update(10);
  m.Update(14);
  EXPECT_EQ(m.Mean(), 12);
  EXPECT_EQ(m.SquareError(), 32);  // 16 on each side
  EXPECT_EQ(m.Coverage(), 0);      // the NaN interval was a miss
  EXPECT_EQ(m.PredictionInterval().String(), "(4.000000, 20.000000)");
  EXPECT_EQ(m.String(),
            "(a=0.5000, b=0.0000, m=2.0000){l=12.0000 t=0.0000 e=(16.0000, 16.0000) c=0.0000}");
}

// After 10 and 14 the interval is (4, 20) around the forecast 12.
TEST(EwmaModel, LaterObservations) {
  struct Case {
    double x;
    double coverage;
    const char* state;
  } cases[] = {
      // A bound is a hit; the error goes to the side of the forecast x is on.
      {4, 0.5, "l=8.0000 t=0.0000 e=(40.0000, 16.0000)"},
      {20, 0.5, "l=16.0000 t=0.0000 e=(16.0000, 40.0000)"},
      {21, 0, "l=16.5000 t=0.0000 e=(16.0000, 48.5000)"},
      // Equal to the forecast: the lower error takes the zero error.
      {12, 0.5, "l=12.0000 t=0.0000 e=(8.0000, 16.0000)"},
  };
  for (const Case& c : cases) {
    Model m(0.5, 0, 0.5, 2);
    m.Update(10);
    m.Update(14);
    m.Update(c.x);
    EXPECT_EQ(m.Coverage(), c.coverage) << c.x;
    EXPECT_NE(m.String().find(c.state), std::string::npos) << c.x << ": " << m.String();
  }
}

TEST(EwmaModel, TrendOffStaysZero) {
  Model m(0.3, 0, 0.1, 2);
  for (double x : {5.0, 100.0, -40.0, 1e9, 3.0, 0.0}) m.Update(x);
  EXPECT_NE(m.String().find(" t=0.0000 "), std::string::npos) << m.String();
}

TEST(EwmaModel, TrendFollowsTheLevel) {
  Model m(0.5, 0.5, 0.5, 2);
  m.Update(10);
  m.Update(14);  // level 12, trend 0.5 * (14 - 12) = 1
  EXPECT_NE(m.String().find("l=12.0000 t=1.0000"), std::string::npos) << m.String();
  // forecast 13: L = 0.5*15 + 0.5*13 = 14, T = 0.5*(14-12) + 0.5*1 = 1.5
  m.Update(15);
  EXPECT_NE(m.String().find("l=14.0000 t=1.5000"), std::string::npos) << m.String();
}

TEST(EwmaModel, SmallErrorsRoundUpToOneDeviation) {
  Model m(0.5, 0, 0.5, 2);
  m.Update(10);
  m.Update(10.1);  // errors about 0.01: one whole deviation each side
  EXPECT_EQ(m.PredictionInterval().String(), "(8.000000, 13.000000)");
}

}  // namespace
}  // namespace qx::afd::ewma
