/*
 * Gates the replication collector on one check of the cluster views: a failed check ends in a
 * single empty update, with no task started and no second attempt here.
 */
#include "qx_pgsql_metrics/repl/start.h"

#include "log/log.h"
#include "qx_pgsql_metrics/repl/repl.h"
#include "qx_pgsql_metrics/task_shapes.h"

namespace qx::main {

void StartReplication(const TaskContext& ctx) {
  if (rt::Error err = repl::CheckClusterViews(*ctx.db)) {
    log::Warnln("cannot poll cluster status:", err);
    repl::SendRole("", "");
    return;
  }
  // The task captures copies of the handle and channels, not ctx, so ctx need not outlive this
  // call.
  GoStateTask("GetReplicationStatus", ctx.ticker,
              [db = ctx.db, metrics = ctx.ch.metrics, events = ctx.ch.events](
                  rt::Chan<polytick::Time> ticks, checkin::State& state) {
                repl::GetReplicationStatus(metrics, events, ticks, *db, state);
              });
}

}  // namespace qx::main
