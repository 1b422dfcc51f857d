// The EXPLAIN stage of the query-sample pipeline.
//
// Every query sample of the process passes through handleSamples on its
// way to the backend sender. New explainable queries are queued (five at
// most) for the one EXPLAIN task, which plans them in the sample's own
// database on a connection of its own and attaches the plan, or the
// server's error, before passing them on. The stage drops no sample and
// never holds the stream up: when the queue is full a sample goes on
// without a plan. Sequential scans found in plans become metrics.
//
// The EXPLAIN task waits for the connection's credentials on `creds`; a
// closed `creds` (the role may not EXPLAIN) lets every sample through
// unexplained. handleSamples returns once `in` is closed and the EXPLAIN
// task has finished what was queued; the caller then closes `out`.
#ifndef QX_MAIN_SAMPLES_H_
#define QX_MAIN_SAMPLES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "api_client/records.h"
#include "core/stats/sketch/set/set.h"
#include "core/telemetry/sample.h"
#include "dbcontrol/dbcontrol.h"
#include "features/features.h"
#include "metricagent/samplelink_chan.h"
#include "qx_pgsql_metrics/explain.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::main {

using CredentialMap = std::map<std::string, std::string>;

struct ExplainSettings {
  uint64_t host = 0;
  uint32_t max_sample_slots = 7500;  // capacity of the two verdict sets
  // Plans lose the values that may carry user data (sample texts are off,
  // or only whitelisted texts are sent).
  bool scrub = false;
  features::FeatureHandle feature;  // "Explain Query Samples"; may be null
  // Opens a read-only handle on the map's "db" (getDB by default).
  std::function<rt::Result<dbcontrol::DB>(const CredentialMap&)> connect;
  ExplainMemory* memory = nullptr;  // the process-wide memory when null
};

// The settings from the process-wide options.
ExplainSettings ProcessExplainSettings(features::FeatureHandle feature);

// The verdicts per query id: explainable texts are single SELECT, INSERT,
// UPDATE, DELETE or WITH statements without bind parameters.
struct ExplainVerdicts {
  set::Sketch explainable;
  set::Sketch unexplainable;
};
rt::Result<ExplainVerdicts> NewExplainVerdicts(uint32_t capacity);
bool canExplain(ExplainVerdicts& v, std::string_view text, uint64_t query_id);

void handleSamples(const rt::Chan<CredentialMap>& creds, const metricagent::QuerySampleChan& in,
                   const metricagent::QuerySampleChan& out,
                   const rt::Chan<telemetry::Sample>& metrics,
                   const rt::Chan<api_client::Event>& events, const ExplainSettings& settings);

// The EXPLAIN task over `queue`; closes `done` (when not nil) on return.
void explainSamples(const rt::Chan<CredentialMap>& creds, const metricagent::QuerySampleChan& queue,
                    const metricagent::QuerySampleChan& out,
                    const rt::Chan<api_client::Event>& events,
                    const rt::Chan<telemetry::Sample>& metrics, const rt::Chan<int>& done,
                    const ExplainSettings& settings);

}  // namespace qx::main

#endif  // QX_MAIN_SAMPLES_H_
