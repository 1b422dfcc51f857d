// Starts the PgBouncer collectors as the entry wires them.
#ifndef QX_MAIN_PGBOUNCER_START_H_
#define QX_MAIN_PGBOUNCER_START_H_

#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

// "getPgBouncerPoolStats" and "getPgBouncerCommonStats" on the console
// handle, ticking on the shared ticker. Without a server handle they are
// given the concurrency and throughput observation channels and close each
// when they return. `host_totals` is enable-stat-stmts as configured.
void StartPgBouncerCollectors(const TaskContext& ctx, bool host_totals);

}  // namespace qx::main

#endif  // QX_MAIN_PGBOUNCER_START_H_
