// Statements mode at start-up: the check that pg_stat_statements can be
// read, and what the agent says when the mode ends up off.
//
// Both run on the entry's thread, in wiring order: CheckStatStmts after the
// cloud settings and before the host description, StatStmtsOff where the
// statement collectors would start.
#ifndef QX_MAIN_STAT_STMTS_STARTUP_H_
#define QX_MAIN_STAT_STMTS_STARTUP_H_

#include "qx_pgsql_metrics/options.h"
#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

// With `enable-stat-stmts` on: starts the check-in "GetQueryMetrics" into
// ctx.query_metrics_state and, with `enable-startup-check`, checks the
// server. A failed check clears `enable-stat-stmts`, raises the privileges
// event, records its UUID as the check-in's error and as the message of
// "Query Metrics" (SetupRequired, error), and sets "Query Samples"
// SetupRequired with "Sampling requires pg_stat_statements".
void CheckStatStmts(TaskContext& ctx, EntryOptions& eo);

// The line for statements mode off: a warning when it was asked for (so a
// check turned it off), else an informational line.
void StatStmtsOff(bool requested);

}  // namespace qx::main

#endif  // QX_MAIN_STAT_STMTS_STARTUP_H_
