/*
 * Follows one id set through pushes, refreshes and evictions, reading the order back with String
 * after the steps that change it, then repeats the basics at capacity 1.
 */
#include "proto/u64lru/u64lru.h"

#include <gtest/gtest.h>

namespace qx::u64lru {
namespace {

TEST(U64lru, PushRefreshEvictAndOrder) {
  Lru lru = New(3);
  EXPECT_EQ(lru.String(), "");
  for (uint64_t id : {1, 2, 3}) EXPECT_EQ(lru.Push(id).status, PushStatus::kAdded);
  EXPECT_EQ(lru.String(), "1 2 3");

  PushResult r = lru.Push(1);  // known: moves to the back
  EXPECT_EQ(r.status, PushStatus::kAlreadyPresent);
  EXPECT_EQ(r.evicted, 0u);
  EXPECT_EQ(lru.String(), "2 3 1");

  r = lru.Push(4);  // full: the least recently used goes
  EXPECT_EQ(r.status, PushStatus::kAddedEvicted);
  EXPECT_EQ(r.evicted, 2u);
  EXPECT_EQ(lru.String(), "3 1 4");
  // The push of 4 removed 2 from the map as well as the list, so Refresh finds nothing to move.
  EXPECT_FALSE(lru.Refresh(2));

  EXPECT_TRUE(lru.Refresh(3));
  EXPECT_EQ(lru.String(), "1 4 3");
  EXPECT_TRUE(lru.Evict(4));
  EXPECT_FALSE(lru.Evict(4));
  EXPECT_EQ(lru.Len(), 2u);
  EXPECT_EQ(lru.String(), "1 3");
  EXPECT_EQ(lru.Push(2).status, PushStatus::kAdded);  // room again, nothing evicted
  EXPECT_EQ(lru.String(), "1 3 2");
  EXPECT_EQ(lru.Cap(), 3u);
}

// The largest id must print as unsigned decimal, and at capacity 1 a new id always displaces the
// one before it.
TEST(U64lru, LargeIdsAndCapacityOne) {
  Lru lru = New(1);
  EXPECT_EQ(lru.Push(UINT64_MAX).status, PushStatus::kAdded);
  EXPECT_EQ(lru.String(), "18446744073709551615");
  PushResult r = lru.Push(5);
  EXPECT_EQ(r.status, PushStatus::kAddedEvicted);
  EXPECT_EQ(r.evicted, UINT64_MAX);
  EXPECT_FALSE(lru.Refresh(UINT64_MAX));
  EXPECT_TRUE(lru.Refresh(5));
}

}  // namespace
}  // namespace qx::u64lru
