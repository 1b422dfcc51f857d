// Starts the processlist collector from the entry's wiring, or says why it
// does not run.
#ifndef QX_MAIN_PROCESSLIST_START_H_
#define QX_MAIN_PROCESSLIST_START_H_

#include <string_view>

#include "qx_pgsql_metrics/options.h"
#include "qx_pgsql_metrics/tasks.h"

namespace qx::main {

inline constexpr std::string_view kProcesslistPrivilegesMessage =
    "Disabling processlist and mutex metrics: current user has no superuser/rds_superuser role "
    "and helper functions not detected. If you want to set it up see "
    "https://docs.quorlax.com/agents/postgresql/privileges";

// With get-pg-stat-activity above 0 and a role that may read
// pg_stat_activity or has the helper functions, starts the task
// "getPgStatActivity" on the database ticker (its check-in mirrored into
// "DB Processlist"), which closes ctx.conc_obs when the collector returns.
// Otherwise closes ctx.conc_obs itself and, when the option is above 0,
// warns, sets the feature to SetupRequired and sends one privileges event,
// waiting for the event channel.
void StartProcesslist(TaskContext& ctx, const EntryOptions& eo, bool helper_funcs_available);

}  // namespace qx::main

#endif  // QX_MAIN_PROCESSLIST_START_H_
