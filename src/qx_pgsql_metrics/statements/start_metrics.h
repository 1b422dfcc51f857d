// Starts the statement-metrics collector as the entry wires it.
#ifndef QX_MAIN_STATEMENTS_START_METRICS_H_
#define QX_MAIN_STATEMENTS_START_METRICS_H_

#include <memory>

#include "checkin/checkin.h"
#include "qx_pgsql_metrics/options.h"
#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

// "GetQueryMetrics" on the shared ticker over a quiet, read-only handle of
// its own opened from the final credentials, reporting on `state` (the
// check-in the statements start-up step began). When the handle cannot be
// opened it warns, records an error and ends without subscribing; when the
// collector returns it unsubscribes, exits the check-in and closes the
// handle. For off-host statements mode after the start-up check passed.
void StartQueryMetrics(const TaskContext& ctx, const EntryOptions& eo,
                       std::shared_ptr<checkin::State> state);

}  // namespace qx::main

#endif  // QX_MAIN_STATEMENTS_START_METRICS_H_
