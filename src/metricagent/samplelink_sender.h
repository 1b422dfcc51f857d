// The query-sample sender: once per tick it takes every sample waiting on
// its channel, applies the sampling rules, moves texts to the query-sample
// gateway when one is configured, and posts the batch to the backend's
// "/queries/samples". A failed batch is not retried.
//
// It runs in one task until the sample channel or the tick channel closes;
// it then finishes the cycle in progress, sends what it holds, logs its
// last summary and returns. The summary line "sent %d query samples (%d
// bundles) to API" comes every 60th tick when samples were sent.
#ifndef QX_METRICAGENT_SAMPLELINK_SENDER_H_
#define QX_METRICAGENT_SAMPLELINK_SENDER_H_

#include <functional>
#include <memory>

#include "api_client/services.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "metricagent/samplelink_chan.h"
#include "metricagent/samplelink_rules.h"
#include "rt/duration.h"
#include "security_gateway/client/client.h"

namespace qx::metricagent {

struct SampleSender {
  SampleRules rules;
  api_client::QueriesService* backend = nullptr;  // must be set
  client::QueriesService* gateway = nullptr;      // none: samples go to the backend only
  // Once the ticker stops, how long to go on sending until the input
  // closes: the stages before this sender still hand over what they hold
  // at shutdown. Zero stops with the ticker.
  rt::Duration drain_after_stop{0};
  // Called once when the tick channel closes, before the drain. The task
  // drops its ticker subscription there: the exit hook waits for the
  // ticker to finish before it closes this sender's input, so a sender
  // still registered would wait out its drain and miss that input.
  std::function<void()> ticks_ended;
};

// The rules and services from the process-wide options and settings, as
// the agent's set-up left them.
SampleSender ProcessSampleSender();

// The task body under the check-in and subscription
// "sendQuerySamplesToAPI": SendQuerySamples with ProcessSampleSender().
// `ticks_ended` as in SampleSender.
void SendQuerySamplesToAPI(const QuerySampleChan& samples, const rt::Chan<polytick::Time>& ticks,
                           const std::shared_ptr<checkin::State>& state,
                           std::function<void()> ticks_ended = nullptr);

// The sender with the given rules and services.
void SendQuerySamples(const SampleSender& sender, const QuerySampleChan& samples,
                      const rt::Chan<polytick::Time>& ticks,
                      const std::shared_ptr<checkin::State>& state);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_SAMPLELINK_SENDER_H_
