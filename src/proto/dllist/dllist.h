// A fixed-capacity circular doubly linked list of values of type T.
//
// Nodes live in one array allocated at creation, linked by 32-bit indices,
// with a stack of free indices; nothing is allocated afterwards (beyond what
// T itself allocates when assigned). A node's index stays the same while its
// value is in the list, so callers (the LRU sets) may keep indices. The
// front's prev is the back and the back's next is the front. A removed value
// stays in its node until the node is reused.
//
// Misuse is a programming error and panics: capacity 0 ("invalid list
// capacity"), Get of a free node ("Get with invalid idx"), Remove of a free
// node or from an empty list ("Remove and item not present").
//
// Not thread-safe: the owner serialises access.
#ifndef QX_PROTO_DLLIST_DLLIST_H_
#define QX_PROTO_DLLIST_DLLIST_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "rt/panic.h"

namespace qx::dllist {

// The index with all bits set: no node.
inline constexpr uint32_t kNone = 0xffffffffu;

template <typename T>
struct tnode {
  T val{};
  uint32_t prev = kNone;
  uint32_t next = kNone;  // kNone exactly when the node is free
};

// What ForceBack did: the new node, and the node (kNone when none) and value
// (T{} when none) it removed from the front to make room.
template <typename T>
struct ForceResult {
  uint32_t idx = kNone;
  uint32_t removed_idx = kNone;
  T removed_val{};
};

template <typename T>
class List {
 public:
  explicit List(uint32_t capacity) : capacity_(capacity) {
    if (capacity == 0) rt::RaisePanic("invalid list capacity");
    node_.resize(capacity);
    freelist_.resize(capacity);
    Init();
  }

  // Empties the list; the next pushes take nodes 0, 1, 2, ...
  void Init() {
    for (uint32_t i = 0; i < capacity_; ++i) {
      freelist_[i] = i;
      node_[i].next = kNone;
      node_[i].prev = kNone;
    }
    first_idx_ = kNone;
    length_ = 0;
  }

  // Appends v and returns its node. The list must not be full.
  uint32_t PushBack(T v) {
    if (length_ == capacity_) rt::RaisePanic("PushBack on a full list");
    uint32_t idx = freelist_[length_];
    ++length_;
    node_[idx].val = std::move(v);
    LinkBeforeFront(idx);
    return idx;
  }

  // Appends v, first removing the front when the list is full.
  ForceResult<T> ForceBack(T v) {
    ForceResult<T> r;
    if (length_ == capacity_) {
      r.removed_idx = first_idx_;
      r.removed_val = Remove(first_idx_);
    }
    r.idx = PushBack(std::move(v));
    return r;
  }

  // Makes node idx the back. Moving the front only turns the circle.
  void MoveToBack(uint32_t idx) {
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

  const T& Get(uint32_t idx) const {
    if (!InList(idx)) rt::RaisePanic("Get with invalid idx");
    return node_[idx].val;
  }

  // Unlinks node idx and returns its value; its index is reused first.
  T Remove(uint32_t idx) {
    if (length_ == 0 || !InList(idx)) rt::RaisePanic("Remove and item not present");
    --length_;
    freelist_[length_] = idx;
    if (length_ == 0) {
      first_idx_ = kNone;
    } else {
      if (idx == first_idx_) first_idx_ = node_[idx].next;
      Unlink(idx);
    }
    node_[idx].next = kNone;
    node_[idx].prev = kNone;
    return node_[idx].val;
  }

  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  // The front node (least recently pushed or moved), kNone when empty.
  uint32_t Front() const { return first_idx_; }
  // The node after idx in the circle.
  uint32_t Next(uint32_t idx) const { return node_[idx].next; }

 private:
  bool InList(uint32_t idx) const { return idx < capacity_ && node_[idx].next != kNone; }

  void Unlink(uint32_t idx) {
    tnode<T>& n = node_[idx];
    node_[n.prev].next = n.next;
    node_[n.next].prev = n.prev;
  }

  void LinkBeforeFront(uint32_t idx) {
    tnode<T>& n = node_[idx];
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

  std::vector<tnode<T>> node_;
  std::vector<uint32_t> freelist_;
  uint32_t first_idx_ = kNone;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace qx::dllist

#endif  // QX_PROTO_DLLIST_DLLIST_H_
