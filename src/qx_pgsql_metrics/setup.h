// The entry's own settings, fixed right after the framework's set-up:
// EXPLAIN off when sampling is, the digest truncation, the copy of
// `enable-stat-stmts` taken before anything may clear the option, and the
// vacuum-event thresholds.
//
// ApplyEntrySettings runs once on the start-up thread before any task
// reads these values; they do not change afterwards.
#ifndef QX_MAIN_SETUP_H_
#define QX_MAIN_SETUP_H_

#include <map>
#include <string>
#include <string_view>

#include "qx_pgsql_metrics/options.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::main {

// Level ("info", "warn", "crit") to the running time after which a vacuum
// raises an event of that level.
using VacuumThresholds = std::map<std::string, rt::Duration>;

struct EntrySettings {
  bool stat_stmts_requested = false;  // enable-stat-stmts as configured
  VacuumThresholds vacuum_thresholds;
};

EntrySettings& ProcessEntrySettings();

// Reads "level:duration[,level:duration...]"; empty items are skipped and a
// later item for a level replaces an earlier one. Errors name the item and
// the whole value: "Bad pg-vacuum-events level:dur %q in %q", "Bad
// pg-vacuum-events level %q in %q", "Bad pg-vacuum-events duration %q in
// %q: <parse error>".
rt::Result<VacuumThresholds> ParseVacuumEvents(std::string_view value);

// Applies the settings from `o` and the framework's options; a bad
// pg-vacuum-events value is fatal (status 1).
void ApplyEntrySettings(EntryOptions& o);

}  // namespace qx::main

#endif  // QX_MAIN_SETUP_H_
