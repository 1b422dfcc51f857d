/*
 * Turns the parsed options into settings that hold for the whole process. ApplyEntrySettings
 * changes the explain option and the digest length, then fills the one EntrySettings object that
 * ProcessEntrySettings hands out, using ParseVacuumEvents for the thresholds. It has to run before
 * tasks read that object, because nothing here locks it.
 */
#include "qx_pgsql_metrics/setup.h"

#include "core/digest/settings.h"
#include "log/log.h"
#include "metricagent/options.h"
#include "rt/fmt.h"

namespace qx::main {

EntrySettings& ProcessEntrySettings() {
  static EntrySettings* const settings = new EntrySettings();
  return *settings;
}

rt::Result<VacuumThresholds> ParseVacuumEvents(std::string_view value) {
  VacuumThresholds out;
  size_t start = 0;
  // Start may equal the size: for "info:1m," the last round starts at 8, finds an empty item and
  // skips it, then start becomes 9 and the loop ends.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    size_t colon = item.find(':');
    if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) {
      return rt::Errorf("Bad pg-vacuum-events level:dur %q in %q", item, value);
    }
    std::string_view level = item.substr(0, colon);
    std::string_view dur = item.substr(colon + 1);
    if (level != "info" && level != "warn" && level != "crit") {
      return rt::Errorf("Bad pg-vacuum-events level %q in %q", level, value);
    }
    auto d = rt::ParseDuration(dur);
    if (!d.ok()) {
      return rt::Errorf("Bad pg-vacuum-events duration %q in %q: %s", dur, value, d.error());
    }
    out[std::string(level)] = d.value();
  }
  return out;
}

void ApplyEntrySettings(EntryOptions& o) {
  EntrySettings& s = ProcessEntrySettings();
  // Real-time sample-text switching is always off by now, so nothing can
  // bring samples back to explain.
  if (metricagent::GlobalOptions().disable_sampling) (void)o.enable_explains.Set("false");
  if (o.truncate_digests_length > 0) digest::SetMaxDigestLength(o.truncate_digests_length);
  s.stat_stmts_requested = o.enable_stat_stmts;
  auto thresholds = ParseVacuumEvents(o.pg_vacuum_events);
  // The value is taken on the next line, which relies on Fatal ending the process.
  if (!thresholds.ok()) log::Fatal(thresholds.error().message());
  s.vacuum_thresholds = std::move(thresholds.value());
}

}  // namespace qx::main
