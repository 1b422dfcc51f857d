/*
 * Checks both cutting functions on small literal maps, comparing whole results or single rows. The
 * cases cover ties, empty names, sizes of 0 or less, limits from 0 to the largest int, and merging
 * by a mapping.
 */
#include "metricagent/topn.h"

#include <limits>

#include "gtest/gtest.h"

namespace qx::metricagent {
namespace {

using Sizes = std::map<std::string, int64_t>;

TEST(GetTopInt, RanksBySizeThenName) {
  struct {
    Sizes in;
    int limit;
    Sizes want;
  } cases[] = {
      {{{"a", 5}, {"b", 5}, {"c", 3}}, 2, {{"a", 5}, {"b", 5}, {"other", 3}}},
      {{{"c", 5}, {"b", 5}, {"a", 5}}, 2, {{"a", 5}, {"b", 5}, {"other", 5}}},
      {{{"a", 5}, {"b", 2}}, 0, {{"other", 7}}},
      {{{"a", 0}, {"b", -3}}, 0, {}},
      {{{"a", 0}, {"b", -3}, {"c", 4}}, 5, {{"c", 4}}},
      {{{"", 4}, {"a", 1}}, 5, {{"a", 1}, {"other", 4}}},
      {{{"other", 10}, {"a", 1}, {"b", 2}}, 2, {{"other", 11}, {"b", 2}}},
      {{{"x", 1}, {"y", 9}, {"z", 5}, {"w", 7}}, 2, {{"y", 9}, {"w", 7}, {"other", 6}}},
      {{}, 3, {}},
      {{{"a", 5}, {"b", 2}}, std::numeric_limits<int>::max(), {{"a", 5}, {"b", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetTopInt(c.in, nullptr, c.limit), c.want);
}

// t1 and t2 merge to 7 and beat u; ranked unmerged, u would win with 5. The negative t3 adds
// nothing to s.
TEST(GetTopInt, MappingMergesBeforeRanking) {
  auto to_s = [](std::string_view n) {
    return n.starts_with("t") ? std::string("s") : std::string(n);
  };
  EXPECT_EQ(GetTopInt({{"t1", 3}, {"t2", 4}, {"u", 5}, {"t3", -1}}, to_s, 1),
            (Sizes{{"s", 7}, {"other", 5}}));
}

TEST(GetArrayTopInt, KeepsWinnersOfAnyColumnWhole) {
  // x leads the first column and y the second, while z is second in both and so goes to "other".
  std::map<std::string, SizesInt> in{{"x", {{10, 1}}}, {"y", {{1, 10}}}, {"z", {{2, 2}}}};
  auto out = GetArrayTopInt(in, nullptr, 1);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out["x"].v, (std::vector<int64_t>{10, 1}));
  EXPECT_EQ(out["y"].v, (std::vector<int64_t>{1, 10}));
  EXPECT_EQ(out["other"].v, (std::vector<int64_t>{2, 2}));

  auto zero = GetArrayTopInt(in, nullptr, 0);
  ASSERT_EQ(zero.size(), 1u);
  // Each column sums all three objects: 10+1+2 and 1+10+2.
  EXPECT_EQ(zero["other"].v, (std::vector<int64_t>{13, 13}));
  EXPECT_TRUE(GetArrayTopInt({}, nullptr, 3).empty());
}

TEST(GetArrayTopInt, MappingMerges) {
  auto to_s = [](std::string_view) { return std::string("s"); };
  // t0 has no positive element and is skipped, leaving 1+3 and 2+4. Nothing remains for "other",
  // so it is absent.
  auto out = GetArrayTopInt({{"t1", {{1, 2}}}, {"t2", {{3, 4}}}, {"t0", {{0, -1}}}}, to_s, 5);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out["s"].v, (std::vector<int64_t>{4, 6}));
}

}  // namespace
}  // namespace qx::metricagent
