/*
 * Counts the rows of pg_dist_node and how many of them are active, and turns each successful read
 * into one sample of three gauges. The loop makes one query per tick and tells its check-in state
 * how each read went.
 */
#include "qx_pgsql_metrics/citus/citus.h"

#include <optional>

#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/prefix.h"

namespace qx::citus {

rt::Result<NodesState> readCitusNodesState(dbcontrol::DB& db) {
  int64_t nodes = 0;
  std::optional<int64_t> active;  // the sum over no rows is NULL
  if (rt::Error err =
          db.QueryRow(metricagent::SQLCommentPrefix() +
                      "SELECT COUNT(*) AS nodes, SUM(isactive::int) AS active FROM pg_dist_node")
              .Scan(nodes, active)) {
    return err;
  }
  // With 3 nodes of which 2 are active this gives {2, 1}. On an empty table COUNT is 0 and the
  // missing sum counts as 0, so the result is {0, 0}.
  return NodesState{active.value_or(0), nodes - active.value_or(0)};
}

void GetWorkerNodesState(const rt::Chan<telemetry::Sample>& metrics,
                         const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db,
                         checkin::State& state) {
  const uint64_t host = dbagent::GlobalOptions().host_id;
  while (auto tick = ticks.Recv()) {
    auto nodes = readCitusNodesState(db);
    if (!nodes.ok()) {
      // A failed read costs only this tick; the next one queries again.
      state.Error("");
      log::Warnln("Getting Citus node metrics failed:", nodes.error());
      continue;
    }
    state.Ok();
    telemetry::Sample s = telemetry::NewSample();
    s.Host = host;
    s.Timestamp = ts::FromTime(*tick);
    s.Add("pgsql.citus.workers.active.count", static_cast<double>(nodes->active),
          telemetry::kGauge);
    s.Add("pgsql.citus.workers.inactive.count", static_cast<double>(nodes->inactive),
          telemetry::kGauge);
    s.Add("pgsql.citus.workers.total.count", static_cast<double>(nodes->active + nodes->inactive),
          telemetry::kGauge);
    metrics.Send(std::move(s));
  }
}

}  // namespace qx::citus
