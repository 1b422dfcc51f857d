// The pg_stat_database collector: the counters of all databases summed,
// once per tick of the database ticker, and committed plus rolled-back
// transactions as the throughput observation of the stall detector.
#ifndef QX_MAIN_PG_STAT_DATABASE_H_
#define QX_MAIN_PG_STAT_DATABASE_H_

#include <cstdint>

#include "api_client/records.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "qx_pgsql_metrics/fault_observation.h"
#include "rt/chan.h"

namespace qx::main {

// Returns when `ticks` closes, at once when `enabled` (get-pg-stat-database)
// is 0 or less, or when the view cannot be used. Records the check-in
// "getPgStatDatabases" by name. Samples are sent waiting; observations are
// offered to `tput` without waiting (a nil `tput` takes none). The caller
// closes `tput` afterwards.
void getPgStatDatabases(const rt::Chan<telemetry::Sample>& metrics,
                        const rt::Chan<api_client::Event>& events,
                        const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db, int64_t enabled,
                        const rt::Chan<faultObservation>& tput);

}  // namespace qx::main

#endif  // QX_MAIN_PG_STAT_DATABASE_H_
