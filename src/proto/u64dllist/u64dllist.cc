#include "proto/u64dllist/u64dllist.h"

#include "rt/panic.h"

namespace qx::u64dllist {

List::List(uint32_t capacity) : capacity_(capacity) {
  if (capacity == 0) rt::RaisePanic("invalid list capacity");
  node_.resize(capacity);
  freelist_.resize(capacity);
  Init();
}

void List::Init() {
  for (uint32_t i = 0; i < capacity_; ++i) {
    freelist_[i] = i;
    node_[i] = tnode{};
  }
  first_idx_ = kNone;
  length_ = 0;
}

void List::LinkBeforeFront(uint32_t idx) {
  tnode& n = node_[idx];
  if (first_idx_ == kNone) {
    n.prev = idx;
    n.next = idx;
    first_idx_ = idx;
    return;
  }
  uint32_t back = node_[first_idx_].prev;
  n.prev = back;
  n.next = first_idx_;
  node_[back].next = idx;
  node_[first_idx_].prev = idx;
}

void List::Unlink(uint32_t idx) {
  tnode& n = node_[idx];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
}

uint32_t List::PushBack(uint64_t v) {
  if (length_ == capacity_) rt::RaisePanic("PushBack on a full list");
  uint32_t idx = freelist_[length_];
  ++length_;
  node_[idx].val = v;
  LinkBeforeFront(idx);
  return idx;
}

ForceResult List::ForceBack(uint64_t v) {
  ForceResult r;
  if (length_ == capacity_) {
    r.removed_idx = first_idx_;
    r.removed_val = Remove(first_idx_);
  }
  r.idx = PushBack(v);
  return r;
}

void List::MoveToBack(uint32_t idx) {
  if (!InList(idx)) rt::RaisePanic("MoveToBack with invalid idx");
  uint32_t back = node_[first_idx_].prev;
  if (idx == back) return;
  if (idx == first_idx_) {
    first_idx_ = node_[idx].next;
    return;
  }
  Unlink(idx);
  LinkBeforeFront(idx);
}

uint64_t List::Get(uint32_t idx) const {
  if (!InList(idx)) rt::RaisePanic("Get with invalid idx");
  return node_[idx].val;
}

uint64_t List::Remove(uint32_t idx) {
  if (length_ == 0 || !InList(idx)) rt::RaisePanic("Remove and item not present");
  --length_;
  freelist_[length_] = idx;
  if (length_ == 0) {
    first_idx_ = kNone;
  } else {
    if (idx == first_idx_) first_idx_ = node_[idx].next;
    Unlink(idx);
  }
  uint64_t v = node_[idx].val;
  node_[idx] = tnode{};
  return v;
}

}  // namespace qx::u64dllist
