// A fixed-capacity circular doubly linked list of unsigned 64-bit values.
//
// Nodes live in one array allocated at creation, linked by 32-bit indices,
// with a stack of free indices; nothing is allocated afterwards. A node's
// index stays the same while its value is in the list, so callers (the LRU
// set) may keep indices. The front's prev is the back and the back's next is
// the front.
//
// Misuse is a programming error and panics: capacity 0 ("invalid list
// capacity"), Get of a free node ("Get with invalid idx"), Remove of a free
// node or from an empty list ("Remove and item not present").
//
// Not thread-safe: the owner serialises access.
#ifndef QX_PROTO_U64DLLIST_U64DLLIST_H_
#define QX_PROTO_U64DLLIST_U64DLLIST_H_

#include <cstdint>
#include <vector>

namespace qx::u64dllist {

// The index with all bits set: no node.
inline constexpr uint32_t kNone = 0xffffffffu;

struct tnode {
  uint64_t val = 0;
  uint32_t prev = kNone;
  uint32_t next = kNone;  // kNone exactly when the node is free
};

// What ForceBack did: the new node, and the node (kNone when none) and value
// (0 when none) it removed from the front to make room.
struct ForceResult {
  uint32_t idx = kNone;
  uint32_t removed_idx = kNone;
  uint64_t removed_val = 0;
};

class List {
 public:
  explicit List(uint32_t capacity);

  // Empties the list; the next pushes take nodes 0, 1, 2, ...
  void Init();

  // Appends v and returns its node. The list must not be full.
  uint32_t PushBack(uint64_t v);
  // Appends v, first removing the front when the list is full.
  ForceResult ForceBack(uint64_t v);
  // Makes node idx the back. Moving the front only turns the circle.
  void MoveToBack(uint32_t idx);
  uint64_t Get(uint32_t idx) const;
  // Unlinks node idx and returns its value; its index is reused first.
  uint64_t Remove(uint32_t idx);

  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  // The front node (least recently pushed or moved), kNone when empty.
  uint32_t Front() const { return first_idx_; }
  // The node after idx in the circle.
  uint32_t Next(uint32_t idx) const { return node_[idx].next; }

 private:
  bool InList(uint32_t idx) const { return idx < capacity_ && node_[idx].next != kNone; }
  void Unlink(uint32_t idx);
  void LinkBeforeFront(uint32_t idx);

  std::vector<tnode> node_;
  std::vector<uint32_t> freelist_;
  uint32_t first_idx_ = kNone;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

// A list of the given capacity; capacity 0 panics.
inline List New(uint32_t capacity) { return List(capacity); }

}  // namespace qx::u64dllist

#endif  // QX_PROTO_U64DLLIST_U64DLLIST_H_
