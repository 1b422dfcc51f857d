/*
 * Starts the worker-node loop only when the detected role is a Citus coordinator.
 */
#include "qx_pgsql_metrics/citus/start.h"

#include "qx_pgsql_metrics/citus/citus.h"
#include "qx_pgsql_metrics/repl/role.h"
#include "qx_pgsql_metrics/task_shapes.h"

namespace qx::main {

bool StartCitusWorkers(const TaskContext& ctx) {
  if (repl::ReadRole() != repl::kCitusCoordinator) return false;
  // The task captures its own db and metrics, so it does not refer to ctx after this function
  // returns.
  GoStateTask("GetCitusWorkerNodesState", ctx.ticker,
              [db = ctx.db, metrics = ctx.ch.metrics](rt::Chan<polytick::Time> ticks,
                                                      checkin::State& state) {
                citus::GetWorkerNodesState(metrics, ticks, *db, state);
              });
  return true;
}

}  // namespace qx::main
