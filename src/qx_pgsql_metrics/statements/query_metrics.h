// The statement-metrics collector: once per tick it reads every row of
// pg_stat_statements (no statement text; the rows as COPY lines), adds the rows up per statement,
// role and database, and sends their per-second rates as one sample with
// six self-metrics of the read. Names come from the identifier providers,
// which read texts only for statements first seen (and digest them to the
// digest queue). When the read's moving average passes 850 ms it pauses for
// `sleep_time`. Returns when the tick channel closes, or at once when the
// server offers no statement read or text lookup (check-in Error).
#ifndef QX_QX_PGSQL_METRICS_STATEMENTS_QUERY_METRICS_H_
#define QX_QX_PGSQL_METRICS_STATEMENTS_QUERY_METRICS_H_

#include <cstdint>
#include <memory>

#include "checkin/checkin.h"
#include "core/polytick/clock.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "queries/digest_queue.h"
#include "qx_pgsql_metrics/statements/optimization.h"
#include "rt/chan.h"
#include "rt/duration.h"

namespace qx::statements {

// `db` is the collector's own handle: the read and the lookups share it.
// Its sessions get work_mem raised to pg_stat_statements.max kB, so that
// the read sorts in memory. max_slots bounds the statements tracked; it
// must be at least 1.
void GetQueryMetrics(const rt::Chan<telemetry::Sample>& metrics,
                     std::shared_ptr<queries::DigestQueue> digests,
                     const rt::Chan<polytick::Time>& ticks, std::shared_ptr<dbcontrol::DB> db,
                     OptimizationType optimization, rt::Duration sleep_time, int64_t max_slots,
                     checkin::State& state);

}  // namespace qx::statements

#endif  // QX_QX_PGSQL_METRICS_STATEMENTS_QUERY_METRICS_H_
