/*
 * Checks the default, the three spellings and that a refused text leaves the last good value
 * standing.
 */
#include "qx_pgsql_metrics/statements/optimization.h"

#include "gtest/gtest.h"

namespace qx::statements {
namespace {

TEST(OptimizationTypeTest, ExactNamesOnly) {
  OptimizationType o;
  EXPECT_EQ(o.String(), "cpu");
  ASSERT_FALSE(o.Set("mem"));
  EXPECT_EQ(o.value, OptimizationType::kMem);
  ASSERT_FALSE(o.Set("both"));
  EXPECT_EQ(o.String(), "both");
  // Set compares the whole text, so a change of case or one trailing space is enough to fail.
  for (const char* bad : {"CPU", "fast", "", "cpu "}) {
    EXPECT_EQ(o.Set(bad).message(), "bad optimization type") << bad;
    EXPECT_EQ(o.value, OptimizationType::kBoth);
  }
  EXPECT_EQ(OptimizationType{7}.String(), "unknown");
}

}  // namespace
}  // namespace qx::statements
