/*
 * Decides at start-up which of the two size collectors run and launches each in a task of its own.
 * Each option is compared as text: "false" turns the collector off, "true" also marks it as
 * forced, and other values run it unforced. The table collector opens its connection inside its
 * task, while the index collector shares the server handle.
 */
#include "qx_pgsql_metrics/sizes/start.h"

#include "log/log.h"
#include "metricagent/robust.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "qx_pgsql_metrics/role_capabilities.h"
#include "qx_pgsql_metrics/sizes/sizes.h"
#include "qx_pgsql_metrics/snapshot/snapshot.h"
#include "qx_pgsql_metrics/task_shapes.h"

namespace qx::main {

void StartSizeCollectors(const TaskContext& ctx, const EntryOptions& eo) {
  const SizeOptions opts = ProcessSizeOptions();
  const std::string table_sizes = eo.enable_table_sizes.String();
  if (table_sizes != "false") {
    if (roleCapabilities(eo.pg_role).cantFetchSizeMetrics) {
      log::Println("metrics on schema and table sizes not available for", eo.pg_role);
    } else if (!snapshot::Supported()) {
      log::Println(
          "metrics on schema and table sizes not available due to lack of "
          "pg_stat_clear_snapshot()");
    } else {
      // Everything the task uses is captured by value, so it holds no reference to ctx or eo once
      // this function has returned.
      metricagent::GoRobust(
          "getSizeMetrics", [creds = ctx.final_creds, metrics = ctx.ch.metrics, ticker = ctx.ticker,
                             forced = table_sizes == "true", opts] {
            auto state = checkin::Start("getSizeMetrics");
            checkin::ExitGuard exit(state);
            auto own = getDB(creds, true, true);
            if (!own.ok()) {
              log::Warnln(
                  "Error: Unable to create dedicated connection for getSizeMetrics(...), disabling "
                  "feature:",
                  own.error());
              // Only a forced collector shows the failed connection in its state; an unforced one
              // logs the warning and ends.
              if (forced) state->Error("");
              return;
            }
            // Subscribed only once the connection is open, so the early return above leaves no
            // subscriber behind.
            polytick::Subscriber sub = ticker.Subscribe(state->Name());
            getSizeMetrics(*own, metrics, sub.C(), *state, forced, opts);
            sub.Unsubscribe();
            (void)own->Close();
          });
    }
  }
  const std::string index_sizes = eo.enable_index_sizes.String();
  if (index_sizes != "false") {
    GoStateTask("getIndexSizes", ctx.ticker,
                [db = ctx.db, metrics = ctx.ch.metrics, forced = index_sizes == "true", opts](
                    rt::Chan<polytick::Time> ticks, checkin::State& state) {
                  getIndexMetrics(*db, metrics, ticks, state, forced, opts);
                });
  }
}

}  // namespace qx::main
