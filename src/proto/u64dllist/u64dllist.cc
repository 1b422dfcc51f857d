/*
 * Holds the explicit instantiation that the header's extern template declaration relies on.
 */
#include "proto/u64dllist/u64dllist.h"

template class qx::dllist::List<uint64_t>;
