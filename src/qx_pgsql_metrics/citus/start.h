// Starts the Citus worker collector as the entry wires it.
#ifndef QX_MAIN_CITUS_START_H_
#define QX_MAIN_CITUS_START_H_

#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

// "GetCitusWorkerNodesState" on the server handle and the shared ticker,
// when the detected role is a Citus coordinator. True when it was started.
bool StartCitusWorkers(const TaskContext& ctx);

}  // namespace qx::main

#endif  // QX_MAIN_CITUS_START_H_
