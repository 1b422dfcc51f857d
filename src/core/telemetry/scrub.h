// Turning arbitrary names (database objects, users, agents, subscribers)
// into components of dotted metric names. Both work on bytes: a multi-byte
// UTF-8 character counts as several "other" bytes.
#ifndef QX_CORE_TELEMETRY_SCRUB_H_
#define QX_CORE_TELEMETRY_SCRUB_H_

#include <string>
#include <string_view>

namespace qx::telemetry {

// Keeps a-z, 0-9 and '?', lower-cases A-Z, and turns every run of other
// bytes into one '_' (none at the start). Never longer than the input.
std::string ScrubMetricNameComponent(std::string_view s);

// Replaces every run of ASCII digits by one '?', so that names differing
// only in numbers share a metric; '?' survives a later scrub.
std::string DigestNumbers(std::string_view s);

}  // namespace qx::telemetry

#endif  // QX_CORE_TELEMETRY_SCRUB_H_
