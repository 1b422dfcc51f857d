#include "proto/u64dllist/u64dllist.h"

#include <gtest/gtest.h>

#include <vector>

#include "rt/panic.h"

namespace qx::u64dllist {
namespace {

// Values from front to back, walking the circle once.
std::vector<uint64_t> Values(const List& l) {
  std::vector<uint64_t> out;
  if (l.Front() == kNone) return out;
  uint32_t i = l.Front();
  do {
    out.push_back(l.Get(i));
    i = l.Next(i);
  } while (i != l.Front() && out.size() <= l.Cap());
  return out;
}

TEST(U64dllist, PushTakesNodesInOrderAndStaysCircular) {
  List l = New(3);
  EXPECT_EQ(l.Front(), kNone);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.Next(0), 0u);  // a single node links to itself
  EXPECT_EQ(l.PushBack(11), 1u);
  EXPECT_EQ(l.PushBack(12), 2u);
  EXPECT_EQ(l.Len(), 3u);
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(l.Next(2), 0u);  // back links to front
}

TEST(U64dllist, ForceBackRemovesFrontWhenFull) {
  List l = New(2);
  ForceResult r = l.ForceBack(1);
  EXPECT_EQ(r.idx, 0u);
  EXPECT_EQ(r.removed_idx, kNone);
  EXPECT_EQ(r.removed_val, 0u);
  l.ForceBack(2);
  r = l.ForceBack(3);
  EXPECT_EQ(r.removed_idx, 0u);
  EXPECT_EQ(r.removed_val, 1u);
  EXPECT_EQ(r.idx, 0u);  // the freed node is reused at once
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 3}));
}

TEST(U64dllist, MoveToBack) {
  List l = New(3);
  for (uint64_t v : {1, 2, 3}) l.PushBack(v);
  // The front of a full circle: only the front index advances, no link changes.
  l.MoveToBack(0);
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(l.Next(2), 0u);
  EXPECT_EQ(l.Next(0), 1u);
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 3, 1}));
  l.MoveToBack(0);  // already the back
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 3, 1}));
  l.MoveToBack(2);  // a middle node
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 1, 3}));
  EXPECT_EQ(l.Get(2), 3u);  // indices are stable
}

TEST(U64dllist, RemoveFrontMiddleAndOnlyNode) {
  List l = New(4);
  for (uint64_t v : {1, 2, 3, 4}) l.PushBack(v);
  EXPECT_EQ(l.Remove(0), 1u);  // front
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(l.Remove(2), 3u);  // middle
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(l.PushBack(5), 2u);  // the last freed slot comes back first
  EXPECT_EQ(l.PushBack(6), 0u);
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 4, 5, 6}));

  List one = New(1);
  one.PushBack(7);
  EXPECT_EQ(one.Remove(0), 7u);
  EXPECT_EQ(one.Front(), kNone);
  EXPECT_EQ(one.Len(), 0u);
  EXPECT_EQ(one.PushBack(8), 0u);
  EXPECT_EQ(Values(one), (std::vector<uint64_t>{8}));
}

TEST(U64dllist, InitEmptiesTheList) {
  List l = New(2);
  l.PushBack(1);
  l.PushBack(2);
  l.Remove(0);
  l.Init();
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), kNone);
  EXPECT_EQ(l.PushBack(9), 0u);
}

TEST(U64dllist, MisusePanics) {
  auto panic_text = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const rt::Panic& p) {
      return p.value();
    }
    return "";
  };
  EXPECT_EQ(panic_text([] { New(0); }), "invalid list capacity");
  List l = New(2);
  EXPECT_EQ(panic_text([&] { l.Remove(0); }), "Remove and item not present");
  l.PushBack(1);
  EXPECT_EQ(panic_text([&] { l.Get(1); }), "Get with invalid idx");
  EXPECT_EQ(panic_text([&] { l.Get(7); }), "Get with invalid idx");
  EXPECT_EQ(panic_text([&] { l.Remove(1); }), "Remove and item not present");
}

}  // namespace
}  // namespace qx::u64dllist
