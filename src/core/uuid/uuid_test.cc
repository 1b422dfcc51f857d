/*
 * Draws 1000 tokens and checks the length and alphabet of each, and that the set has not seen it
 * before.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace qx::uuid {
namespace {

TEST(UuidTest, RandIsLowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = Rand();
    ASSERT_EQ(u.size(), 32u);
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef"), std::string::npos) << u;
    EXPECT_TRUE(seen.insert(u).second) << u;
  }
}

}  // namespace
}  // namespace qx::uuid
