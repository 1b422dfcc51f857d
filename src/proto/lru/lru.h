// A fixed-capacity set of values of type T (64-bit ids, texts) that forgets
// the least recently used one when full. The order lives in a dllist::List
// (front: least recently used, back: most recently used), so nothing is
// allocated after creation apart from the map's own entries (and the copy
// of a text kept in the list). Push, Refresh and Evict are constant time.
//
// Not thread-safe: the owner serialises access.
#ifndef QX_PROTO_LRU_LRU_H_
#define QX_PROTO_LRU_LRU_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "proto/dllist/dllist.h"

namespace qx::lru {

enum class PushStatus : uint8_t {
  kAdded = 0,
  kAlreadyPresent = 1,
  kAddedEvicted = 2,  // added after evicting the least recently used value
};

template <typename T>
struct PushResult {
  T evicted{};  // the evicted value, T{} unless kAddedEvicted
  PushStatus status = PushStatus::kAdded;
};

template <typename T>
class Lru {
 public:
  // Capacity 0 panics ("invalid list capacity").
  explicit Lru(uint32_t capacity) : list_(capacity) { known_.reserve(capacity); }

  // Adds v as the most recently used, evicting the least recently used value
  // when full; a known value only becomes the most recently used.
  PushResult<T> Push(const T& v) {
    auto it = known_.find(v);
    if (it != known_.end()) {
      list_.MoveToBack(it->second);
      return {T{}, PushStatus::kAlreadyPresent};
    }
    dllist::ForceResult<T> f = list_.ForceBack(v);
    PushResult<T> r;
    if (f.removed_idx != dllist::kNone) {
      known_.erase(f.removed_val);
      r = {std::move(f.removed_val), PushStatus::kAddedEvicted};
    }
    known_.emplace(v, f.idx);
    return r;
  }

  // Makes a known value the most recently used; false when unknown.
  bool Refresh(const T& v) {
    auto it = known_.find(v);
    if (it == known_.end()) return false;
    list_.MoveToBack(it->second);
    return true;
  }

  // Forgets v; false when unknown.
  bool Evict(const T& v) {
    auto it = known_.find(v);
    if (it == known_.end()) return false;
    uint32_t idx = it->second;
    known_.erase(it);
    list_.Remove(idx);
    return true;
  }

  uint32_t Len() const { return list_.Len(); }
  uint32_t Cap() const { return list_.Cap(); }

  // The values from least to most recently used, blank-separated (numbers
  // in decimal).
  std::string String() const {
    std::string out;
    uint32_t front = list_.Front();
    if (front == dllist::kNone) return out;
    uint32_t idx = front;
    do {
      if (!out.empty()) out += ' ';
      if constexpr (std::is_arithmetic_v<T>) {
        out += std::to_string(list_.Get(idx));
      } else {
        out += list_.Get(idx);
      }
      idx = list_.Next(idx);
    } while (idx != front);
    return out;
  }

 private:
  dllist::List<T> list_;
  std::unordered_map<T, uint32_t> known_;
};

}  // namespace qx::lru

#endif  // QX_PROTO_LRU_LRU_H_
