// The settings capture: reads "SHOW ALL", reports every changed setting as
// an event, forwards the settings to the backend's host variables and the
// settings store, and keeps track_activity_query_size and
// log_min_duration_statement in the process-wide values.
#ifndef QX_MAIN_SHOWALL_CAPTURE_H_
#define QX_MAIN_SHOWALL_CAPTURE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "api_client/records.h"
#include "core/polytick/clock.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/chan.h"
#include "sendstuff/sendstuff.h"

namespace qx::main {

inline constexpr std::string_view kConfigChangeEventType = "Database Configuration Change";

// Captures once per window of `period` seconds (show-variables; every tick
// while the fault high-alert flag is set); a period of 0 or less ends at
// once without reading `detect_var_changes`. After the first capture reads
// one value from `detect_var_changes`: false, or a closed channel, ends the
// task (a nil channel lets it go on). Otherwise returns when `ticks` closes. Records the check-in
// "getShowAll" by name. Variables are sent waiting; events are offered
// without waiting.
void getShowAll(const rt::Chan<sendstuff::Vars>& vars, const rt::Chan<api_client::Event>& events,
                const rt::Chan<polytick::Time>& ticks, dbcontrol::DB& db, int64_t period,
                const rt::Chan<bool>& detect_var_changes);

// track_activity_query_size as SHOW gives it ("1kB", "4096", "2MB") in
// bytes; nothing when it does not read as a size.
std::optional<uint64_t> ParseSizeSetting(std::string_view text);

// log_min_duration_statement as SHOW gives it ("250ms", "1min", "10s") in
// milliseconds; an error when it is not a duration.
rt::Result<uint64_t> ParseMillisSetting(std::string_view text);

}  // namespace qx::main

#endif  // QX_MAIN_SHOWALL_CAPTURE_H_
