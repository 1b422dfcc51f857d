#include "qx_pgsql_metrics/slowlog/slowlog.h"

#include "rt/task.h"

namespace qx::main {

rt::Signal startMonitoringSlowLog(const rt::Chan<std::string>& lines,
                                  const rt::Chan<bool>& /*reset_or_nil*/,
                                  const rt::Chan<telemetry::Sample>& /*metrics*/,
                                  const metricagent::QuerySampleChan& /*samples*/,
                                  const SlowLogServices& /*services*/) {
  rt::Signal done;
  rt::Go("sampleMetricsSL", [lines, done] {
    while (lines.Recv()) {
    }
    done.Close();
  });
  return done;
}

}  // namespace qx::main
