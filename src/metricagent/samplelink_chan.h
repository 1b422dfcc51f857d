// The process-wide query-sample channel's element type.
//
// Samples travel as shared references: a producer hands one over with the
// send and never touches it again, so whoever took a sample from the
// channel may change it without a lock.
#ifndef QX_METRICAGENT_SAMPLELINK_CHAN_H_
#define QX_METRICAGENT_SAMPLELINK_CHAN_H_

#include <memory>

#include "api_client/records.h"
#include "rt/chan.h"

namespace qx::metricagent {

using QuerySampleRef = std::shared_ptr<api_client::QuerySample>;
using QuerySampleChan = rt::Chan<QuerySampleRef>;

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_SAMPLELINK_CHAN_H_
