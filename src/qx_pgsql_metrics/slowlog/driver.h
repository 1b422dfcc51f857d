// The slow-log driver: parsed events in, handed to the query families with
// the log's own clock and offered to the sample statistics.
//
// The clock of an event is its completion time. Whenever it passes into a
// new second, that time goes to the families ahead of the event, which
// flushes the second before. A clock that goes backwards is reported and
// left where it was. With a reset channel, events more than a minute behind
// the wall clock count as late; at every tenth distinct wall-clock second
// with late events, true is offered on it.
#ifndef QX_MAIN_SLOWLOG_DRIVER_H_
#define QX_MAIN_SLOWLOG_DRIVER_H_

#include <functional>
#include <memory>

#include "checkin/checkin.h"
#include "core/ts/ts.h"
#include "qx_pgsql_metrics/slowlog/parser/event.h"
#include "qx_pgsql_metrics/slowlog/slowlog.h"
#include "rt/chan.h"

namespace qx::main {

inline constexpr size_t kSlowLogFeedCapacity = 1024;
inline constexpr size_t kSlowLogStatsCapacity = 1024;

// Runs until `events` is closed, then sends the last event's clock plus one
// second (so the log's last second is flushed), lets the families and then
// the sample statistics finish, and returns. `now` is the wall clock.
void sampleMetricsSL(
    const rt::Chan<parser::EventRef>& events, const rt::Chan<telemetry::Sample>& metrics,
    const metricagent::QuerySampleChan& samples, const rt::Chan<bool>& reset_or_nil,
    checkin::State& state, const SlowLogServices& services,
    const std::function<ts::TimePoint()>& now = [] { return std::chrono::system_clock::now(); });

}  // namespace qx::main

#endif  // QX_MAIN_SLOWLOG_DRIVER_H_
