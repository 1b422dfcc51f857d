// Starts the replication collector as the entry wires it.
#ifndef QX_MAIN_REPL_START_H_
#define QX_MAIN_REPL_START_H_

#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

// Detects the host's role and replication facilities on the server handle
// (waiting for the first settings capture) and starts
// "GetReplicationStatus" on the shared ticker; when the status cannot be
// read, warns "cannot poll cluster status:" and writes an empty role and
// replica state instead.
void StartReplication(const TaskContext& ctx);

}  // namespace qx::main

#endif  // QX_MAIN_REPL_START_H_
