// The agent's own lost ticks as metrics: every second, independent of the
// shared ticker, the sum of the dropped-tick totals of the given tickers
// and, when a ticker's total moved, the dropped count of each of its
// subscriptions.
#ifndef QX_SYS_SELFMETRICS_MISSED_TICKS_H_
#define QX_SYS_SELFMETRICS_MISSED_TICKS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/polytick/polytick.h"
#include "core/telemetry/sample.h"
#include "rt/chan.h"
#include "rt/duration.h"

namespace qx::sys {

// Returns when every ticker has stopped (without a last sample). `period`
// is one second in the agent.
void GetMissedMultiticks(const rt::Chan<telemetry::Sample>& metrics, uint64_t host,
                         std::string_view agent, const std::vector<polytick::Ticker>& tickers,
                         rt::Duration period = std::chrono::seconds(1));

}  // namespace qx::sys

#endif  // QX_SYS_SELFMETRICS_MISSED_TICKS_H_
