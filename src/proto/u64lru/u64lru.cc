/*
 * Instantiates the id set once for the includers of its header.
 */
#include "proto/u64lru/u64lru.h"

template class qx::lru::Lru<uint64_t>;
