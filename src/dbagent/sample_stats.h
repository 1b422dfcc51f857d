// The slow-log sample statistics: every event's digest goes to the digest
// queue (and, the first time, to the query log), and the events that the
// sample filter chain picks become query samples.
//
// Fed without waiting by the driver and writing its samples without
// waiting, so a slow sample path loses events and samples rather than
// holding back the log.
#ifndef QX_DBAGENT_SAMPLE_STATS_H_
#define QX_DBAGENT_SAMPLE_STATS_H_

#include <memory>

#include "api_client/records.h"
#include "dbagent/options.h"
#include "proto/query/query.h"
#include "queries/digest_queue.h"
#include "rt/chan.h"

namespace qx::dbagent {

using QueryEventRef = std::shared_ptr<const query::QueryEvent>;
using QuerySampleChan = rt::Chan<std::shared_ptr<api_client::QuerySample>>;

// Runs until `events` is closed and drained. `digests` may be null (no
// digests, no query log), `samples` nil (no samples). The query log, when
// `query-log` names one, is flushed every second and at the end; when it
// cannot be opened that is said once and there is none.
void SampleStats(const rt::Chan<QueryEventRef>& events,
                 const std::shared_ptr<queries::DigestQueue>& digests,
                 const QuerySampleChan& samples, Options* o = &GlobalOptions());

// The query sample of `e` as the chain judged it (`important`: the longer
// text limit applies).
std::shared_ptr<api_client::QuerySample> MakeSample(const query::QueryEvent& e, bool important,
                                                    const Options& o);

}  // namespace qx::dbagent

#endif  // QX_DBAGENT_SAMPLE_STATS_H_
