// The transaction-id collector: the server's current transaction id, read
// once a minute at this host's own second and repeated on the ticks in
// between, so the aggregator sees a value every second.
#ifndef QX_MAIN_TXID_H_
#define QX_MAIN_TXID_H_

#include "checkin/checkin.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"

namespace qx::main {

// Returns when `ticks` closes, or when the first read fails (the server
// cannot give transaction ids). Samples are sent waiting.
void getTxId(const rt::Chan<telemetry::Sample>& metrics, const rt::Chan<polytick::Time>& ticks,
             dbcontrol::DB& db, checkin::State& state);

}  // namespace qx::main

#endif  // QX_MAIN_TXID_H_
