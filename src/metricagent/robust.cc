/*
 * Starts tasks under the panic-tolerant runner and turns database object names into metric-name
 * components.
 */
#include "metricagent/robust.h"

#include "core/telemetry/scrub.h"
#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/settings.h"
#include "rt/task.h"

namespace qx::metricagent {

robustly::RunOptions MakeRunOptions(double rate_limit, rt::Duration timeout) {
  robustly::RunOptions o;
  o.RateLimit = rate_limit;
  o.Timeout = timeout;
  o.RetryDelay = rt::Duration(0);
  o.PrintStack = true;
  o.Logger = [](const std::string& line) { log::Warnln(line); };
  return o;
}

void GoRobust(std::string name, std::function<void()> body) {
  // The options are copied in the caller and captured by value, so a running task keeps the
  // settings it started with.
  robustly::RunOptions options = ProcessSettings().runner;
  rt::Go(std::move(name), [body = std::move(body), options] { robustly::Run(body, options); });
}

std::string ObjectNameToMetricComponent(std::string_view name) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  size_t first = name.find_first_not_of(kBlanks);
  // The npos check covers a name of blanks alone. For " my table" first is 1 and the last
  // non-blank is 8, which gives 8 characters.
  name = first == std::string_view::npos
             ? std::string_view()
             : name.substr(first, name.find_last_not_of(kBlanks) - first + 1);
  std::string out = telemetry::ScrubMetricNameComponent(name);
  // Folding runs after the scrub, so the '?' it writes is not scrubbed again.
  if (dbagent::GlobalOptions().digest_metrics) out = telemetry::DigestNumbers(out);
  // A name with nothing left still needs a component ("_").
  if (out.empty()) return std::string(1, '_');
  return out;
}

}  // namespace qx::metricagent
