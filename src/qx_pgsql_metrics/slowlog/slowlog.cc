#include "qx_pgsql_metrics/slowlog/slowlog.h"

#include <chrono>

#include "checkin/checkin.h"
#include "qx_pgsql_metrics/slowlog/driver.h"
#include "qx_pgsql_metrics/slowlog/parser/parser.h"
#include "rt/task.h"

namespace qx::main {

rt::Signal startMonitoringSlowLog(const rt::Chan<std::string>& lines,
                                  const rt::Chan<bool>& reset_or_nil,
                                  const rt::Chan<telemetry::Sample>& metrics,
                                  const metricagent::QuerySampleChan& samples,
                                  const SlowLogServices& services) {
  rt::Chan<parser::EventRef> events = parser::Parse(lines);
  // The subscription names the task; its ticks are never asked for.
  std::optional<polytick::Subscriber> sub;
  if (services.ticker) sub = services.ticker->Subscribe("sampleMetricsSL");
  rt::Signal done;
  rt::Go("sampleMetricsSL", [=] {
    auto state = checkin::StartWithTimeout("sampleMetricsSL", std::chrono::seconds(180));
    if (services.query_metrics) services.query_metrics->MirrorCheckin(state);
    sampleMetricsSL(events, metrics, samples, reset_or_nil, *state, services);
    if (sub) sub->Unsubscribe();
    state->Exit();
    done.Close();
  });
  return done;
}

}  // namespace qx::main
