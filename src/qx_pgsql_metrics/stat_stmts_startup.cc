/*
 * Decides at start-up whether query metrics from pg_stat_statements stay enabled, and logs when
 * they are off. A failed check switches the option off in the caller's EntryOptions and carries
 * one event text to both the check-in and the feature state.
 */
#include "qx_pgsql_metrics/stat_stmts_startup.h"

#include <string>

#include "checkin/checkin.h"
#include "log/log.h"
#include "qx_pgsql_metrics/role_capabilities.h"
#include "qx_pgsql_metrics/statements/check.h"

namespace qx::main {

using features::ServiceState;
using features::ServiceStateSeverity;

void CheckStatStmts(TaskContext& ctx, EntryOptions& eo) {
  if (!eo.enable_stat_stmts) return;
  // The check-in starts even when the check below is skipped for want of a database or by option.
  ctx.query_metrics_state = checkin::Start("GetQueryMetrics");
  if (!eo.enable_startup_check || !ctx.db) return;
  statements::StatStmtsCheck check = statements::CanGetStatStmts(*ctx.db);
  // An unusable result without a message leaves the option on, since there is no reason to report.
  if (check.usable || check.message.empty()) return;

  eo.enable_stat_stmts = false;
  const std::string event = needsPrivilege("pg_stat_statements", check.message, ctx.ch.events);
  ctx.query_metrics_state->Error(event);
  if (ctx.feats.query_metrics) {
    ctx.feats.query_metrics->SetStateExtra(ServiceState::kSetupRequired,
                                           ServiceStateSeverity::kError, event);
  }
  if (ctx.feats.query_samples) {
    ctx.feats.query_samples->SetStateExtra(ServiceState::kSetupRequired,
                                           ServiceStateSeverity::kDefault,
                                           "Sampling requires pg_stat_statements");
  }
}

void StatStmtsOff(bool requested) {
  // A warning is kept for the case where the metrics were asked for but could not be had.
  if (requested) {
    log::Warnln("pg_stat_statements failed checks; off-host query metrics are disabled");
  } else {
    log::Println("pg_stat_statements off-host query metrics are disabled");
  }
}

}  // namespace qx::main
