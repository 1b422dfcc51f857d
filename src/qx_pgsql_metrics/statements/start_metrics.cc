/*
 * Logs the settings in use, then leaves the collector's whole life to a named task that opens a
 * database handle, subscribes to the ticker and stays inside GetQueryMetrics until that returns.
 * The clean-up after the call runs in the reverse order of the set-up.
 */
#include "qx_pgsql_metrics/statements/start_metrics.h"

#include "log/log.h"
#include "metricagent/options.h"
#include "metricagent/robust.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "qx_pgsql_metrics/statements/query_metrics.h"

namespace qx::main {

void StartQueryMetrics(const TaskContext& ctx, const EntryOptions& eo,
                       std::shared_ptr<checkin::State> state) {
  log::Printf("using pg_stat_statements for query metrics; optimization=%s statStmtsSleepTime=%s",
              eo.optimization.String(), rt::FormatDuration(eo.stat_stmts_sleep_time));
  // The captures are copies, so the task keeps no reference to ctx or eo and both may end once
  // this function returns.
  metricagent::GoRobust("GetQueryMetrics", [state, creds = ctx.final_creds,
                                            metrics = ctx.ch.metrics, ticker = ctx.ticker,
                                            digests = ctx.digests, optimization = eo.optimization,
                                            sleep = eo.stat_stmts_sleep_time,
                                            slots = metricagent::GlobalOptions().max_query_slots] {
    auto own = getDB(creds, true, true);
    if (!own.ok()) {
      log::Warnln("unable to create dedicated connection for GetQueryMetrics(), disabling feature");
      state->Error("");
      return;
    }
    auto db = std::make_shared<dbcontrol::DB>(std::move(own).value());
    polytick::Subscriber sub = ticker.Subscribe("GetQueryMetrics");
    // digests may be null, in which case the collector is given a null pointer in its place.
    statements::GetQueryMetrics(metrics, digests ? digests->Get() : nullptr, sub.C(), db,
                                optimization, sleep, slots, *state);
    sub.Unsubscribe();
    state->Exit();
    (void)db->Close();
  });
}

}  // namespace qx::main
