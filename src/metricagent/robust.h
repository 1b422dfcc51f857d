// Long-running tasks under the panic-tolerant runner, and database object
// names as metric-name components.
#ifndef QX_METRICAGENT_ROBUST_H_
#define QX_METRICAGENT_ROBUST_H_

#include <functional>
#include <string>
#include <string_view>

#include "robustly/robustly.h"

namespace qx::metricagent {

// The runner options from robust-rate and robust-timeout: no delay before a
// new run, each panic logged at WARN with its stack.
robustly::RunOptions MakeRunOptions(double rate_limit, rt::Duration timeout);

// Starts a task named `name` that runs `body` under robustly::Run with the
// process-wide runner options and returns at once. A body that panics is
// run again; when the runner gives up, its panic ends the process.
void GoRobust(std::string name, std::function<void()> body);

// A database object name as a metric-name component: blanks cut at both
// ends, scrubbed, runs of digits folded to '?' when digest-metrics is on;
// "_" when nothing is left.
std::string ObjectNameToMetricComponent(std::string_view name);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_ROBUST_H_
