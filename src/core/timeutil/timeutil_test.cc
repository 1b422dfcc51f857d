/*
 * Checks the maximum of a single argument, of negative values only, and of mixed units compared by
 * length.
 */
#include "core/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace qx::timeutil {
namespace {

using namespace std::chrono_literals;

TEST(TimeutilTest, MaxDuration) {
  EXPECT_EQ(MaxDuration(3s), 3s);
  EXPECT_EQ(MaxDuration(-5s, -2s, -3s), -2s);
  EXPECT_EQ(MaxDuration(1s, 1500ms, 2min, 10ms), 2min);
}

}  // namespace
}  // namespace qx::timeutil
