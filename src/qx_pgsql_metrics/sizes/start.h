// Starts the size collectors as the entry wires them.
#ifndef QX_MAIN_SIZES_START_H_
#define QX_MAIN_SIZES_START_H_

#include "qx_pgsql_metrics/options.h"
#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

// "getSizeMetrics", unless enable-table-sizes is "false", the role may not
// read sizes or the statistics snapshot cannot be cleared, on a handle of
// its own opened from the final credentials; "getIndexSizes", unless
// enable-index-sizes is "false", on the server handle. Both tick on the
// shared ticker. Needs a server handle.
void StartSizeCollectors(const TaskContext& ctx, const EntryOptions& eo);

}  // namespace qx::main

#endif  // QX_MAIN_SIZES_START_H_
