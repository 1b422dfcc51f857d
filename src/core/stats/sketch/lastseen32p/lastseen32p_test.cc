#include "core/stats/sketch/lastseen32p/lastseen32p.h"

#include "gtest/gtest.h"

namespace qx::lastseen32p {
namespace {

// Capacity 0 gives the levels 2, 3, 5, 7, 11, 13 and 17, whose product is:
constexpr uint64_t kAllLevels = 510510;
constexpr SeenCertainty kNot = SeenCertainty::kNotSeen;
constexpr SeenCertainty kMaybe = SeenCertainty::kPossiblySeen;
constexpr SeenCertainty kSure = SeenCertainty::kSeen;

TEST(Lastseen32pTest, TimesNeverGoBackwards) {
  Sketch s = NewSketch(0).value();
  EXPECT_EQ(s.Update(5, 0), kNot);
  EXPECT_EQ(s.Lookup(5), (Seen{1, kSure})) << "a first time of 0 is stored as 1";
  s.Update(6, 100);
  s.Update(7, 30);
  EXPECT_EQ(s.Lookup(7), (Seen{100, kSure}));
  s.Update(8, 0);
  EXPECT_EQ(s.Lookup(8), (Seen{100, kSure})) << "0 is only special the first time";
}

TEST(Lastseen32pTest, CertaintyFollowsTheSlotsLeft) {
  Sketch s = NewSketch(0).value();
  const uint64_t k = 42;
  EXPECT_EQ(s.Lookup(k), (Seen{0, kNot}));
  s.Update(k, 10);
  EXPECT_EQ(s.Lookup(k), (Seen{10, kSure}));

  // 44 takes k's first slot only: the answer comes from the next level.
  s.Update(44, 20);
  EXPECT_EQ(s.Lookup(k), (Seen{10, kSure}));

  // A key with other low bits on all seven slots leaves only a guess.
  EXPECT_EQ(s.Update(k + kAllLevels, 30), kMaybe);
  EXPECT_EQ(s.Lookup(k), (Seen{30, kMaybe}));

  // Same low 32 bits and the same seven slots: alike.
  const uint64_t twin = k + (kAllLevels << 32);
  EXPECT_EQ(s.Update(twin, 40), kMaybe);
  EXPECT_EQ(s.Lookup(k), (Seen{40, kSure}));

  // A match in the first level, but an empty slot later: not seen.
  const uint64_t partial = k + (kAllLevels << 32) + (uint64_t{2} << 32);
  EXPECT_EQ(s.Lookup(partial), (Seen{0, kNot}));
}

TEST(Lastseen32pTest, LookupAndUpdateAnswersAsBeforeTheWriteAndCounts) {
  Sketch s = NewSketch(0).value();
  EXPECT_EQ(s.Capacity(), 2u);
  const uint64_t k = 42;
  EXPECT_EQ(s.LookupAndUpdate(k, 10), (Seen{0, kNot}));
  EXPECT_EQ(s.LookupAndUpdate(k, 15), (Seen{10, kSure}));
  EXPECT_EQ(s.LookupAndUpdate(k + kAllLevels, 20), (Seen{15, kMaybe}));
  EXPECT_EQ(s.Lookup(k + kAllLevels), (Seen{20, kSure}));
  const uint64_t partial = k + (uint64_t{2} << 32);  // matches level 0, later slots empty
  EXPECT_EQ(s.LookupAndUpdate(partial, 25), (Seen{0, kNot}));
  EXPECT_EQ(s.UsedLower(), 2u);
  EXPECT_EQ(s.UsedUpper(), 3u);

  // Update counts alike.
  Sketch u = NewSketch(0).value();
  EXPECT_EQ(u.Update(k, 10), kNot);
  EXPECT_EQ(u.Update(k, 15), kSure);
  EXPECT_EQ(u.Update(k + kAllLevels, 20), kMaybe);
  EXPECT_EQ(u.UsedLower(), 1u);
  EXPECT_EQ(u.UsedUpper(), 2u);
  EXPECT_EQ(NewSketch(7500)->Capacity(), 7507u);
  EXPECT_FALSE(NewSketch(1048589).ok());
}

}  // namespace
}  // namespace qx::lastseen32p
