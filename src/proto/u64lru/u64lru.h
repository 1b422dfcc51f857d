// The LRU set (proto/lru) over 64-bit ids, as the digest queue remembers
// the query ids it has sent.
#ifndef QX_PROTO_U64LRU_U64LRU_H_
#define QX_PROTO_U64LRU_U64LRU_H_

#include <cstdint>

#include "proto/lru/lru.h"
#include "proto/u64dllist/u64dllist.h"

namespace qx::u64lru {

using PushStatus = lru::PushStatus;
using PushResult = lru::PushResult<uint64_t>;
using Lru = lru::Lru<uint64_t>;

inline Lru New(uint32_t capacity) { return Lru(capacity); }

}  // namespace qx::u64lru

extern template class qx::lru::Lru<uint64_t>;

#endif  // QX_PROTO_U64LRU_U64LRU_H_
