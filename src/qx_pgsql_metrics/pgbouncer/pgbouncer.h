// The PgBouncer collectors: SHOW POOLS and SHOW STATS of the admin console,
// summed over all pools and databases on every tick.
//
// The column layout is checked once at start; a layout the collector cannot
// read ends it with a failed check-in. A failed tick sends nothing and
// never stops a collector. Without a server connection the collectors also
// offer the stall detector its observations (sum of sv_active, sum of
// requests), without waiting; a nil channel offers nothing. Samples are
// sent waiting. Each returns when `ticks` closes.
#ifndef QX_MAIN_PGBOUNCER_PGBOUNCER_H_
#define QX_MAIN_PGBOUNCER_PGBOUNCER_H_

#include "checkin/checkin.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "qx_pgsql_metrics/fault_observation.h"
#include "rt/chan.h"

namespace qx::main {

// "pgsql.pgbouncer.totals.pools.*", and client use against max_client_conn
// (SHOW CONFIG, read on the first tick and every 61 ticks).
void getPgBouncerPoolStats(const rt::Chan<telemetry::Sample>& metrics,
                           const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& bouncer,
                           const rt::Chan<faultObservation>& conc, checkin::State& state);

// "pgsql.pgbouncer.totals.stats.*"; with `host_totals` also
// "host.totals.queries.tput" and ".time_us".
void getPgBouncerCommonStats(const rt::Chan<telemetry::Sample>& metrics,
                             const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& bouncer,
                             bool host_totals, const rt::Chan<faultObservation>& tput,
                             checkin::State& state);

}  // namespace qx::main

#endif  // QX_MAIN_PGBOUNCER_PGBOUNCER_H_
