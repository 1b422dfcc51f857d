// The vacuum-age collector: how long ago any user table was last vacuumed
// and autovacuumed, read every 61 ticks and repeated on the ticks in
// between, so the aggregator sees a value every second.
#ifndef QX_MAIN_VACUUM_H_
#define QX_MAIN_VACUUM_H_

#include "checkin/checkin.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"

namespace qx::main {

// Returns when `ticks` closes, or when the first read fails. Samples are
// sent waiting.
void getVacuumMetrics(const rt::Chan<telemetry::Sample>& metrics,
                      const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db,
                      checkin::State& state);

}  // namespace qx::main

#endif  // QX_MAIN_VACUUM_H_
