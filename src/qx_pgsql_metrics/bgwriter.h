// The pg_stat_bgwriter collector: the background writer's and the
// checkpointer's counters, once per tick of the database ticker.
#ifndef QX_MAIN_BGWRITER_H_
#define QX_MAIN_BGWRITER_H_

#include <cstdint>

#include "api_client/records.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"

namespace qx::main {

// Returns when `ticks` closes, at once when `enabled` (get-pg-stat-bgwriter)
// is 0 or less, or when the view cannot be used. Records the check-in
// "getBgwriter" by name. Samples are sent waiting.
void getBgwriter(const rt::Chan<telemetry::Sample>& metrics,
                 const rt::Chan<api_client::Event>& events, const rt::Chan<polytick::Time>& ticks,
                 dbcontrol::DB& db, int64_t enabled);

}  // namespace qx::main

#endif  // QX_MAIN_BGWRITER_H_
