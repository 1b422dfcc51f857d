/*
 * Exercises the list through the node indexes it hands out, covering index reuse, turning the
 * circle, emptying the list and the panic texts for misuse.
 */
#include "proto/dllist/dllist.h"

#include <gtest/gtest.h>

#include <string>

#include "rt/panic.h"

namespace qx::dllist {
namespace {

// Only rt::Panic is caught, so another exception type escapes and fails the test by itself.
std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const rt::Panic& p) {
    return p.what();
  }
  return "";
}

TEST(Dllist, FreedIndexesAreReusedLastFreedFirst) {
  List<std::string> l(3);
  EXPECT_EQ(l.PushBack("a"), 0u);
  EXPECT_EQ(l.PushBack("b"), 1u);
  EXPECT_EQ(l.PushBack("c"), 2u);
  EXPECT_EQ(l.Remove(1), "b");
  EXPECT_EQ(l.Remove(2), "c");
  // Index 2 was freed last, so it is handed out before 1. List order follows the pushes, not the
  // indexes: d at index 2 comes right after a.
  EXPECT_EQ(l.PushBack("d"), 2u);
  EXPECT_EQ(l.PushBack("e"), 1u);
  EXPECT_EQ(l.Get(l.Front()), "a");
  EXPECT_EQ(l.Get(l.Next(l.Front())), "d");
}

TEST(Dllist, MovingTheFrontOnlyTurnsTheCircle) {
  List<std::string> l(3);
  for (const char* s : {"a", "b", "c"}) l.PushBack(s);
  l.MoveToBack(0);
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(l.Next(2), 0u);  // the old front is the back, still linked to the new front
  EXPECT_EQ(l.Next(0), 1u);
}

TEST(Dllist, RemovingTheOnlyNodeEmptiesTheListAndFreesItsIndex) {
  List<std::string> l(2);
  uint32_t i = l.PushBack("only");
  EXPECT_EQ(l.Remove(i), "only");
  EXPECT_EQ(l.Front(), kNone);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.PushBack("next"), i);
}

TEST(Dllist, MisusePanicsWithItsText) {
  EXPECT_EQ(PanicText([] { List<std::string> l(0); }), "invalid list capacity");
  EXPECT_EQ(PanicText([] {
              List<std::string> l(2);
              l.Remove(0);
            }),
            "Remove and item not present");
  // Index 1 is within the capacity but holds no node, which Remove treats like an empty list.
  EXPECT_EQ(PanicText([] {
              List<std::string> l(2);
              l.PushBack("a");
              l.Remove(1);
            }),
            "Remove and item not present");
}

}  // namespace
}  // namespace qx::dllist
