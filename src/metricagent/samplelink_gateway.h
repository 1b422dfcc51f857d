// The query-sample gateway step of the sample sender: sample texts, plans
// and explain error messages are stored with the site's gateway, and only
// the gateway's hash ("QXSG:<hash>") reaches the backend in their place.
//
// It runs in the sender's task on a batch that task owns, and makes at
// most one gateway request per batch. When the gateway fails, the moved
// values are not put back: the batch goes on without them, so they never
// reach the backend.
#ifndef QX_METRICAGENT_SAMPLELINK_GATEWAY_H_
#define QX_METRICAGENT_SAMPLELINK_GATEWAY_H_

#include <vector>

#include "metricagent/samplelink_chan.h"
#include "security_gateway/client/client.h"

namespace qx::metricagent {

inline constexpr char kGatewayTextPrefix[] = "QXSG:";

// Changes the samples of `batch` in place; does nothing without a gateway.
void preProcessSecGwSamples(std::vector<QuerySampleRef>& batch, client::QueriesService* gateway);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_SAMPLELINK_GATEWAY_H_
