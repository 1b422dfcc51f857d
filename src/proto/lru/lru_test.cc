/*
 * Runs pushes against small text sets and compares each status, each evicted text and the
 * resulting order, then checks that an evicted text is no longer known.
 */
#include "proto/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::lru {
namespace {

struct Step {
  std::string push;
  PushStatus status;
  std::string evicted;
};

TEST(Lru, PushesEvictTheLeastRecentlyUsedText) {
  struct Case {
    uint32_t capacity;
    std::vector<Step> steps;
    std::string order;  // oldest to newest afterwards
  };
  // In the second case the repeated A turns A B C into B C A, so D evicts B rather than A.
  const std::vector<Case> cases = {
      {1,
       {{"A", PushStatus::kAdded, ""},
        {"B", PushStatus::kAddedEvicted, "A"},
        {"B", PushStatus::kAlreadyPresent, ""}},
       "B"},
      {3,
       {{"A", PushStatus::kAdded, ""},
        {"B", PushStatus::kAdded, ""},
        {"C", PushStatus::kAdded, ""},
        {"A", PushStatus::kAlreadyPresent, ""},
        {"D", PushStatus::kAddedEvicted, "B"}},
       "C A D"},
  };
  for (const Case& c : cases) {
    Lru<std::string> set(c.capacity);
    for (const Step& s : c.steps) {
      PushResult<std::string> r = set.Push(s.push);
      EXPECT_EQ(r.status, s.status) << c.capacity << " " << s.push;
      EXPECT_EQ(r.evicted, s.evicted) << c.capacity << " " << s.push;
    }
    EXPECT_EQ(set.String(), c.order);
    // Each script pushes enough distinct texts to fill its set, so the length must equal the
    // capacity.
    EXPECT_EQ(set.Len(), c.capacity);
  }
}

TEST(Lru, AnEvictedTextComesBackAsNew) {
  Lru<std::string> set(2);
  set.Push("A");
  set.Push("B");
  EXPECT_EQ(set.Push("C").evicted, "A");
  // The set holds B and C here, so A evicts B; removing C then leaves A alone.
  EXPECT_EQ(set.Push("A").status, PushStatus::kAddedEvicted);
  EXPECT_TRUE(set.Evict("C"));
  EXPECT_FALSE(set.Refresh("C"));
  EXPECT_EQ(set.String(), "A");
}

}  // namespace
}  // namespace qx::lru
