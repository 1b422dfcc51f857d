// A fixed-capacity set of 64-bit ids that forgets the least recently used
// one when full. The order lives in a u64dllist (front: least recently used,
// back: most recently used), so nothing is allocated after creation apart
// from the id map's own entries. Push, Refresh and Evict are constant time.
//
// Not thread-safe: the owner serialises access.
#ifndef QX_PROTO_U64LRU_U64LRU_H_
#define QX_PROTO_U64LRU_U64LRU_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "proto/u64dllist/u64dllist.h"

namespace qx::u64lru {

enum class PushStatus : uint8_t {
  kAdded = 0,
  kAlreadyPresent = 1,
  kAddedEvicted = 2,  // added after evicting the least recently used id
};

struct PushResult {
  uint64_t evicted = 0;  // the evicted id, 0 unless kAddedEvicted
  PushStatus status = PushStatus::kAdded;
};

class Lru {
 public:
  // Capacity 0 panics ("invalid list capacity").
  explicit Lru(uint32_t capacity);

  // Adds id as the most recently used, evicting the least recently used id
  // when full; a known id only becomes the most recently used.
  PushResult Push(uint64_t id);
  // Makes a known id the most recently used; false when unknown.
  bool Refresh(uint64_t id);
  // Forgets id; false when unknown.
  bool Evict(uint64_t id);

  uint32_t Len() const { return list_.Len(); }
  uint32_t Cap() const { return list_.Cap(); }
  // The ids from least to most recently used, in decimal, blank-separated.
  std::string String() const;

 private:
  u64dllist::List list_;
  std::unordered_map<uint64_t, uint32_t> known_;
};

inline Lru New(uint32_t capacity) { return Lru(capacity); }

}  // namespace qx::u64lru

#endif  // QX_PROTO_U64LRU_U64LRU_H_
