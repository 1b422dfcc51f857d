/*
 * Exercises the set sketch at its smallest size, where adding a multiple of kAllLevels to a key
 * keeps all its slots and so makes collisions easy to build.
 */
#include "core/stats/sketch/set/set.h"

#include "gtest/gtest.h"

namespace qx::set {
namespace {

// Capacity 0 gives the levels 2, 3, 5, 7, 11, 13 and 17, whose product is:
constexpr uint64_t kAllLevels = 510510;
constexpr SeenCertainty kNot = SeenCertainty::kNotSeen;
constexpr SeenCertainty kMaybe = SeenCertainty::kPossiblySeen;
constexpr SeenCertainty kSure = SeenCertainty::kSeen;

TEST(SetTest, Fingerprints) {
  EXPECT_EQ(Fingerprint(0), 0x89A50209u);
  EXPECT_EQ(Fingerprint(uint64_t{5} << 32), 5u);
  EXPECT_EQ(Fingerprint((uint64_t{5} << 32) | 9), 9u);

  Sketch s = NewSketch(0).value();
  EXPECT_EQ(s.Update(0), kNot);
  EXPECT_EQ(s.Lookup(0), kSure) << "key 0 is stored, not left as an empty slot";
}

TEST(SetTest, CertaintyAndCounters) {
  Sketch s = NewSketch(0).value();
  const uint64_t k = 42;
  EXPECT_EQ(s.Lookup(k), kNot);
  EXPECT_EQ(s.Update(k), kNot);
  EXPECT_EQ(s.Update(k), kSure);
  EXPECT_EQ(s.Lookup(k + (kAllLevels << 32)), kSure) << "differs only in its high bits";
  // The same seven slots but other low bits: no slot is empty and none matches, and the write then
  // replaces all of k's fingerprints.
  EXPECT_EQ(s.Update(k + kAllLevels), kMaybe);
  EXPECT_EQ(s.Lookup(k), kMaybe);
  // The added 2^33 is even, so level 0 is shared, but at length 3 it moves the slot from 0 to 2,
  // which nobody wrote.
  EXPECT_EQ(s.Lookup(k + (uint64_t{2} << 32)), kNot) << "level 0 matches, later slots empty";
  EXPECT_EQ(s.UsedLower(), 1u);
  EXPECT_EQ(s.UsedUpper(), 2u);
  EXPECT_EQ(s.Capacity(), 2u);
  auto big = NewSketch(1048589);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace qx::set
