/*
 * Turns each tick into one sample built from a single reading of the client statistics, so its
 * totals and growth agree. The totals already reported are kept between ticks to work out the
 * growth, and the loop ends when the tick channel yields nothing more.
 */
#include "sys/selfmetrics/api_traffic.h"

#include <string>

#include "api_client/client.h"
#include "core/telemetry/scrub.h"
#include "core/ts/ts.h"

namespace qx::sys {

void GetApiTraffic(const rt::Chan<telemetry::Sample>& metrics, uint64_t host,
                   std::string_view agent, const rt::Chan<polytick::Time>& ticks,
                   checkin::State* state, std::function<api_client::Stats()> stats) {
  if (!stats) stats = [] { return api_client::GetStats(); };
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agent) + ".api.";
  // Starting from 0 makes the first growth point cover all traffic so far: byte totals of 0, 1500
  // and 2000 give no point, then 1500, then 500.
  uint64_t last_requests = 0, last_bytes = 0;
  while (auto tick = ticks.Recv()) {
    api_client::Stats st = stats();
    telemetry::Sample s = telemetry::NewSample();
    s.Timestamp = ts::FromTime(*tick);
    s.Host = host;
    s.Add(prefix + "total.req_count", static_cast<double>(st.requests), telemetry::kCounter);
    s.Add(prefix + "total.bytes_sent", static_cast<double>(st.bytes), telemetry::kCounter);
    // The comparison also keeps the unsigned subtraction from wrapping if a total ever went down.
    if (st.bytes > last_bytes) {
      s.Add("agents.all.api.total.bytes_sent", static_cast<double>(st.bytes - last_bytes),
            telemetry::kCount);
      last_bytes = st.bytes;
    }
    if (st.requests > last_requests) {
      s.Add("agents.all.api.total.req_count", static_cast<double>(st.requests - last_requests),
            telemetry::kCount);
      last_requests = st.requests;
    }
    for (const auto& [endpoint, bytes] : st.bytes_by_path) {
      s.Add(prefix + telemetry::ScrubMetricNameComponent(endpoint) + ".bytes_sent",
            static_cast<double>(bytes), telemetry::kCounter);
    }
    metrics.Send(s);
    if (state != nullptr) state->Ok();
  }
}

}  // namespace qx::sys
