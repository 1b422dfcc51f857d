// The worker nodes of a Citus coordinator, counted on every tick.
#ifndef QX_MAIN_CITUS_CITUS_H_
#define QX_MAIN_CITUS_CITUS_H_

#include <cstdint>

#include "checkin/checkin.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::citus {

struct NodesState {
  int64_t active = 0;
  int64_t inactive = 0;
};

// The active and inactive nodes of pg_dist_node; an empty table has none.
rt::Result<NodesState> readCitusNodesState(dbcontrol::DB& db);

// Sends "pgsql.citus.workers.active.count", ".inactive.count" and
// ".total.count" on every tick (waiting); a failed read sends nothing.
// Returns when `ticks` closes.
void GetWorkerNodesState(const rt::Chan<telemetry::Sample>& metrics,
                         const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db,
                         checkin::State& state);

}  // namespace qx::citus

#endif  // QX_MAIN_CITUS_CITUS_H_
