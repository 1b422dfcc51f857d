// Durations in the text form the agent's options and log lines use
// ("1h2m3.5s", "1m0s", "500ms", "1.5µs", "0s"), and its parser.
#ifndef QX_RT_DURATION_H_
#define QX_RT_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::rt {

using Duration = std::chrono::nanoseconds;

// Go-style text form: the largest units first, sub-second durations in ms, µs or ns.
std::string FormatDuration(Duration d);

// Parses a sequence of decimal numbers, each with an optional fraction and
// a unit (ns, us, µs, μs, ms, s, m, h), with an optional sign: "300ms",
// "-1.5h", "2h45m". "0" alone is accepted. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "x"` or
// `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace qx::rt

#endif  // QX_RT_DURATION_H_
