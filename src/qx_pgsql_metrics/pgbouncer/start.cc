/*
 * Starts two tasks, one for pools and one for request statistics, that share the console handle,
 * the metrics channel and the ticker. Each task runs its collector until that returns and then
 * closes its observation channel if it was given one.
 */
#include "qx_pgsql_metrics/pgbouncer/start.h"

#include "qx_pgsql_metrics/pgbouncer/pgbouncer.h"
#include "qx_pgsql_metrics/task_shapes.h"

namespace qx::main {

void StartPgBouncerCollectors(const TaskContext& ctx, bool host_totals) {
  // The stall detector reads PgBouncer's observations only when no server
  // collector supplies them.
  const rt::Chan<faultObservation> conc = ctx.db ? rt::Chan<faultObservation>() : ctx.conc_obs;
  const rt::Chan<faultObservation> tput = ctx.db ? rt::Chan<faultObservation>() : ctx.tput_obs;
  // The handle and channels are captured by value because ctx is only a reference here. The close
  // follows the collector's return, which also covers an early return over an unreadable layout.
  GoStateTask("getPgBouncerPoolStats", ctx.ticker,
              [bouncer = ctx.bouncer_db, metrics = ctx.ch.metrics, conc](
                  rt::Chan<polytick::Time> ticks, checkin::State& state) {
                getPgBouncerPoolStats(metrics, ticks, *bouncer, conc, state);
                if (!conc.IsNil()) conc.Close();
              });
  GoStateTask("getPgBouncerCommonStats", ctx.ticker,
              [bouncer = ctx.bouncer_db, metrics = ctx.ch.metrics, tput, host_totals](
                  rt::Chan<polytick::Time> ticks, checkin::State& state) {
                getPgBouncerCommonStats(metrics, ticks, *bouncer, host_totals, tput, state);
                if (!tput.IsNil()) tput.Close();
              });
}

}  // namespace qx::main
