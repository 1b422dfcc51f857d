/*
 * Polls the tickers' drop counters on its own steady-clock schedule and sends one sample each
 * round. The last total seen for each ticker decides whether its subscriptions are listed, and the
 * loop ends in the round that finds the last ticker stopped.
 */
#include "sys/selfmetrics/missed_ticks.h"

#include <chrono>
#include <string>
#include <thread>

#include "core/telemetry/scrub.h"
#include "core/ts/ts.h"
#include "rt/task.h"

namespace qx::sys {

void GetMissedMultiticks(const rt::Chan<telemetry::Sample>& metrics, uint64_t host,
                         std::string_view agent, const std::vector<polytick::Ticker>& tickers,
                         rt::Duration period) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agent) + ".";
  std::vector<int64_t> last(tickers.size(), 0);
  std::vector<bool> stopped(tickers.size(), false);
  size_t running = tickers.size();
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    std::this_thread::sleep_until(next);
    // Advancing the planned time, not the current one, keeps the work of a round from shifting
    // later rounds.
    next += period;
    telemetry::Sample s = telemetry::NewSample();
    s.Host = host;
    s.Timestamp = ts::Now();
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      const int64_t dropped = tickers[i].Dropped();
      // Added before the stopped check, so a stopped ticker's drops stay in the sum.
      sum += dropped;
      if (stopped[i]) continue;
      // A newly stopped ticker still has its details reported in this round, unless it was the
      // last one running; later rounds skip it.
      if (tickers[i].Stopped()) {
        stopped[i] = true;
        if (--running == 0) return;
      }
      if (dropped == last[i]) continue;
      last[i] = dropped;
      for (const auto& [name, count] : tickers[i].DroppedDetails()) {
        if (count == 0 || name == "ticker") continue;
        const std::string sub = telemetry::ScrubMetricNameComponent(name);
        if (sub.empty()) continue;
        s.Add(prefix + sub + ".dropped_ticks", static_cast<double>(count), telemetry::kGauge);
      }
    }
    s.Add(prefix + "dropped_ticks", static_cast<double>(sum), telemetry::kCount);
    metrics.Send(s);
  }
}

}  // namespace qx::sys
