// The fixed-capacity circular list (proto/dllist) over unsigned 64-bit
// values, as the digest queue's LRU set keeps its query ids.
#ifndef QX_PROTO_U64DLLIST_U64DLLIST_H_
#define QX_PROTO_U64DLLIST_U64DLLIST_H_

#include <cstdint>

#include "proto/dllist/dllist.h"

namespace qx::u64dllist {

inline constexpr uint32_t kNone = dllist::kNone;
using tnode = dllist::tnode<uint64_t>;
using ForceResult = dllist::ForceResult<uint64_t>;
using List = dllist::List<uint64_t>;

// A list of the given capacity; capacity 0 panics.
inline List New(uint32_t capacity) { return List(capacity); }

}  // namespace qx::u64dllist

extern template class qx::dllist::List<uint64_t>;

#endif  // QX_PROTO_U64DLLIST_U64DLLIST_H_
