// Starts the activity sampling as the entry wires it.
#ifndef QX_MAIN_STATEMENTS_START_SAMPLING_H_
#define QX_MAIN_STATEMENTS_START_SAMPLING_H_

#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

// "GetSamples" on the shared ticker over the server handle, with the
// activity chain of the sample options and the agent's pattern filter; its
// check-in drives "Query Samples". For off-host statements mode after the
// start-up check passed, unless sampling is off; needs a server handle.
void StartActivitySampling(const TaskContext& ctx);

}  // namespace qx::main

#endif  // QX_MAIN_STATEMENTS_START_SAMPLING_H_
