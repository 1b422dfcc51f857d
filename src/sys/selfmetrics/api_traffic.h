// The backend API clients' traffic as self-metrics, every tick: running
// totals of requests and bytes (also per endpoint) and, when they grew, the
// growth since the last point under the fixed "agents.all" names.
#ifndef QX_SYS_SELFMETRICS_API_TRAFFIC_H_
#define QX_SYS_SELFMETRICS_API_TRAFFIC_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "api_client/transport.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/sample.h"
#include "rt/chan.h"

namespace qx::sys {

// Returns when `ticks` closes. Each sample sent is recorded as OK on
// `state` (when not null). `stats` replaces api_client::GetStats in tests.
void GetApiTraffic(const rt::Chan<telemetry::Sample>& metrics, uint64_t host,
                   std::string_view agent, const rt::Chan<polytick::Time>& ticks,
                   checkin::State* state, std::function<api_client::Stats()> stats = nullptr);

}  // namespace qx::sys

#endif  // QX_SYS_SELFMETRICS_API_TRAFFIC_H_
