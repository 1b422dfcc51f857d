/*
 * Compares the prime lookup, the level sizing and the fast remainder with slower, simpler
 * computations. SlowPrimes builds a reference list once, and SlowPrimesFrom cuts from it the runs
 * that the prime and sizing tests expect. The random cases use fixed seeds, so a failure comes
 * back on the next run.
 */
#include "core/stats/sketch/lastseen/lastseen.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace qx::lastseen {
namespace {

// Every prime below the table's end, by plain trial division.
const std::vector<uint32_t>& SlowPrimes() {
  static const std::vector<uint32_t>* const primes = [] {
    auto* out = new std::vector<uint32_t>();
    for (uint32_t n = 2; n < 1498112; ++n) {
      bool prime = true;
      for (uint32_t d : *out) {
        // A composite n has a prime factor no larger than its square root, so the search can stop
        // there: 127 is settled at d = 13, since 169 > 127.
        if (uint64_t{d} * d > n) break;
        if (n % d == 0) {
          prime = false;
          break;
        }
      }
      if (prime) out->push_back(n);
    }
    return out;
  }();
  return *primes;
}

std::vector<uint32_t> SlowPrimesFrom(uint32_t start, int count) {
  const std::vector<uint32_t>& all = SlowPrimes();
  auto from = std::lower_bound(all.begin(), all.end(), start);
  // Comparing the distance left with count first keeps from + count inside the list; near the end
  // the run just comes out shorter.
  auto to = all.end() - from > count ? from + count : all.end();
  return std::vector<uint32_t>(from, to);
}

TEST(PrimesTest, Examples) {
  using V = std::vector<uint32_t>;
  EXPECT_EQ(GetPrimesFrom(0, 3), (V{2, 3, 5}));
  EXPECT_EQ(GetPrimesFrom(14, 2), (V{17, 19}));
  EXPECT_EQ(GetPrimesFrom(1498100, 1), V{});
  EXPECT_EQ(GetPrimesFrom(5, 0), V{});
  EXPECT_EQ(GetPrimesFrom(5, -1), V{});
  EXPECT_EQ(GetPrimesFrom(2, 1), V{2});
  EXPECT_EQ(GetPrimesFrom(3, 1), V{3});
  EXPECT_EQ(GetPrimesFrom(1498097, 3), V{1498097});
  EXPECT_EQ(GetPrimesFrom(UINT32_MAX, 3), V{});
}

TEST(PrimesTest, AgreesWithTrialDivision) {
  // The whole table at once, then starts around word edges and at random.
  EXPECT_EQ(GetPrimesFrom(0, 1 << 30), SlowPrimes());
  std::vector<uint32_t> starts = {1, 2, 3, 4, 126, 127, 128, 129, 130, 255, 256, 257, 1497983};
  std::mt19937 rng(7);
  // Starts reach past the table's end at 1498112, where both sides must give an empty run.
  for (int k = 0; k < 2000; ++k) starts.push_back(rng() % 1498200);
  for (uint32_t s : starts) EXPECT_EQ(GetPrimesFrom(s, 7), SlowPrimesFrom(s, 7)) << s;
}

TEST(LevelSizesTest, CapacitiesAndRefusal) {
  const struct {
    int64_t capacity;
    LevelLengths want;
  } cases[] = {
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {120, {173, 179, 181, 191, 193, 197, 199}},
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {-40, {2, 3, 5, 7, 11, 13, 17}},
      {1048588, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
  };
  for (const auto& c : cases) {
    auto got = LevelSizes(c.capacity);
    ASSERT_TRUE(got.ok()) << c.capacity;
    EXPECT_EQ(*got, c.want) << c.capacity;
  }
  // 1048589 needs a first length of at least 1497985, and only six primes of the table remain from
  // there, one too few for seven levels.
  for (int64_t c : {int64_t{1048589}, int64_t{3000000000}, INT64_MAX}) {
    auto got = LevelSizes(c);
    ASSERT_FALSE(got.ok()) << c;
    EXPECT_EQ(got.error().message(), "NewSketch unsupported size");
  }
  // 7 × 10723 / 10 is 7506.1, rounded up to 7507, so the capacity reported can exceed the one
  // asked for.
  EXPECT_EQ(CapacityOf(*LevelSizes(7500)), 7507u);
  EXPECT_EQ(CapacityOf(*LevelSizes(0)), 2u);

  std::mt19937 rng(11);
  for (int k = 0; k < 500; ++k) {
    int64_t c = rng() % (kMaxCapacity + 1);
    // The first level is the first prime at or above 10 × c / 7: for 7500 that bound is 10715 and
    // the prime 10723.
    auto want = SlowPrimesFrom(static_cast<uint32_t>(std::ceil(10.0 * c / 7)), kLevels);
    auto got = LevelSizes(c);
    ASSERT_TRUE(got.ok()) << c;
    EXPECT_EQ(std::vector<uint32_t>(got->begin(), got->end()), want) << c;
  }
}

TEST(FastModTest, AgreesWithTheRemainder) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> keys = {0, 1, UINT32_MAX, uint64_t{1} << 32, UINT64_MAX, UINT64_MAX - 1};
  for (int k = 0; k < 2000; ++k) keys.push_back(rng());
  for (uint32_t d : {1u, 2u, 3u, 17u, 10723u, 1498097u, UINT32_MAX - 4, UINT32_MAX}) {
    const FastMod mod(d);
    for (uint64_t key : keys) ASSERT_EQ(mod(key), key % d) << key << " % " << d;
  }
}

}  // namespace
}  // namespace qx::lastseen
