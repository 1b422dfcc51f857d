#include "core/stats/sketch/lastseen32/lastseen32.h"

#include "gtest/gtest.h"

namespace qx::lastseen32 {
namespace {

// Capacity 0 gives the levels 2, 3, 5, 7, 11, 13 and 17, whose product is:
constexpr uint64_t kAllLevels = 510510;

TEST(Lastseen32Test, LastWriteWinsAndOverwritesLowerTheAnswer) {
  Sketch s = NewSketch(0).value();
  EXPECT_EQ(s.Lookup(42), 0u);
  EXPECT_FALSE(s.Update(42, 50));
  EXPECT_TRUE(s.Update(42, 40));
  EXPECT_EQ(s.Lookup(42), 40u) << "the last write, not the largest";

  // A key that shares only the first level's slot leaves the other six.
  EXPECT_FALSE(s.Update(44, 10));
  EXPECT_EQ(s.Lookup(42), 10u);
  EXPECT_EQ(s.Update(42 + kAllLevels, 70), true) << "shares every slot";
  EXPECT_EQ(s.Lookup(42), 70u);
  EXPECT_EQ(s.Lookup(43), 0u) << "some of its slots are empty";
}

TEST(Lastseen32Test, RefusesUnsupportedSizes) {
  auto s = NewSketch(1048589);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "NewSketch unsupported size");
  EXPECT_EQ(NewSketch(7500)->Lengths()[6], 10781u);
}

}  // namespace
}  // namespace qx::lastseen32
