// The query-family task of the slow-log path: events and the log's clock
// in, one metric sample per second of that clock out.
//
// The feed carries, in log order, events and clock times: an event adds to
// the families; a clock time flushes them into a sample stamped with its
// second, sent on `metrics` (waiting until taken). Keeping both on one
// ordered channel lets the driver hand them over in bulk while each event
// still counts before the clock that follows it.
#ifndef QX_DBAGENT_SAMPLE_METRICS_H_
#define QX_DBAGENT_SAMPLE_METRICS_H_

#include <memory>

#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "dbagent/families.h"
#include "dbagent/options.h"
#include "eventreporter/eventreporter.h"
#include "proto/query/query.h"
#include "rt/chan.h"

namespace qx::dbagent {

// An event, or (event null) a clock time.
struct FeedItem {
  std::shared_ptr<const query::QueryEvent> event;
  ts::TimePoint clock;
};

// Runs until `feed` is closed; a minute tick (`minute_ticks`, may be nil)
// removes the idle families. Records the check-in "SampleMetrics" as OK at
// every flush. Options are read from `o`, which also takes the run-time
// switch of `disable-tagging`.
void SampleMetrics(const rt::Chan<FeedItem>& feed, const rt::Chan<telemetry::Sample>& metrics,
                   const rt::Chan<ts::TimePoint>& minute_ticks,
                   std::shared_ptr<eventreporter::EventClient> events, FamilySettings settings,
                   Options* o = &GlobalOptions());

}  // namespace qx::dbagent

#endif  // QX_DBAGENT_SAMPLE_METRICS_H_
