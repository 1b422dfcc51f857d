#include "proto/u64lru/u64lru.h"

namespace qx::u64lru {

Lru::Lru(uint32_t capacity) : list_(capacity) { known_.reserve(capacity); }

PushResult Lru::Push(uint64_t id) {
  auto it = known_.find(id);
  if (it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, PushStatus::kAlreadyPresent};
  }
  u64dllist::ForceResult f = list_.ForceBack(id);
  PushResult r;
  if (f.removed_idx != u64dllist::kNone) {
    known_.erase(f.removed_val);
    r = {f.removed_val, PushStatus::kAddedEvicted};
  }
  known_[id] = f.idx;
  return r;
}

bool Lru::Refresh(uint64_t id) {
  auto it = known_.find(id);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

bool Lru::Evict(uint64_t id) {
  auto it = known_.find(id);
  if (it == known_.end()) return false;
  uint32_t idx = it->second;
  known_.erase(it);
  list_.Remove(idx);
  return true;
}

std::string Lru::String() const {
  std::string out;
  uint32_t front = list_.Front();
  if (front == u64dllist::kNone) return out;
  uint32_t idx = front;
  do {
    if (!out.empty()) out += ' ';
    out += std::to_string(list_.Get(idx));
    idx = list_.Next(idx);
  } while (idx != front);
  return out;
}

}  // namespace qx::u64lru
