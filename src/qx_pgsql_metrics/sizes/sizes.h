// The size collectors: how much disk the server's tables, schemas,
// databases and indexes take, and the vacuum and analyze counters of the
// user tables.
//
// Both collectors read the server only every `interval` ticks (the first
// tick always reads) and send the last values again on the ticks in
// between, so that the aggregator sees a value every second. Each kind is
// read through its helper function when that answers with the right number
// of columns, else through a plain statement; the choice is made once at
// start. Only the `limit` largest objects per column get metrics of their
// own, the rest are summed under "other". A read whose moving-average time
// exceeds `time_abort` stops the collector for good (the timer posts the
// event), and so do `errors_abort` failed read cycles in a row.
#ifndef QX_MAIN_SIZES_SIZES_H_
#define QX_MAIN_SIZES_SIZES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "checkin/checkin.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "dbcontrol/dbcontrol.h"
#include "metricagent/topn.h"
#include "rt/chan.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::main {

struct SizeOptions {
  rt::Duration interval = std::chrono::seconds(10);   // get-table-interval
  int64_t errors_abort = 5;                           // errors-size-abort
  rt::Duration time_abort = std::chrono::seconds(1);  // time-size-abort
  int top_table_limit = 50;
  int top_schema_limit = 50;
};

// The options as the process was configured.
SizeOptions ProcessSizeOptions();

// The read interval in ticks: whole seconds of `interval`, 10 when that is 0.
int64_t SizeReadTicks(rt::Duration interval);

// Name to (data, index, total) bytes, or to the four vacuum and analyze
// counters.
using SizeMap = std::map<std::string, metricagent::SizesInt>;
// Name to bytes.
using ByteMap = std::map<std::string, int64_t>;

// Table, schema, database sizes and table statistics on `db`, a handle of
// the collector's own (the statistics snapshot is cleared on it after each
// read). With `enabled` false (option "auto") failures never reach the
// check-in. Returns when `ticks` closes, after a timer abort or after too
// many errors. Samples are sent waiting.
void getSizeMetrics(dbcontrol::DB& db, const rt::Chan<telemetry::Sample>& metrics,
                    const rt::Chan<polytick::Time>& ticks, checkin::State& state, bool enabled,
                    const SizeOptions& opts);

// Index sizes, on the shared handle; a failed read keeps the last values.
void getIndexMetrics(dbcontrol::DB& db, const rt::Chan<telemetry::Sample>& metrics,
                     const rt::Chan<polytick::Time>& ticks, checkin::State& state, bool enabled,
                     const SizeOptions& opts);

// No error when `statement` (a helper function's select) runs with a LIMIT
// of 1 and answers `columns` columns, or no row at all.
rt::Error checkHelperFuncAvailable(dbcontrol::DB& db, std::string_view statement, int columns);

// Gauges "host.<kind>.<name>.data_length", ".index_length", ".total_length".
telemetry::Sample makeSizeDataSample(std::string_view kind, const SizeMap& sizes, ts::Ts t,
                                     int limit);
// Counters "host.tables.<name>.vacuum.count", ".autovacuum.count",
// ".analyze.count", ".autoanalyze.count".
telemetry::Sample makeStatDataSample(const SizeMap& stats, ts::Ts t, int limit);
// Gauges "host.<kind>.<name>.total_length".
telemetry::Sample makeSample(std::string_view kind, const ByteMap& sizes, ts::Ts t, int limit);

}  // namespace qx::main

#endif  // QX_MAIN_SIZES_SIZES_H_
