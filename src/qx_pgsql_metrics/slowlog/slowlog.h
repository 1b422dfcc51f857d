// The slow-log path of off-host mode: log lines in, query families,
// digests and query samples out.
//
// startMonitoringSlowLog starts the log parser and the driver on `lines`
// and returns at once. Lines come in log order, of any length; an empty
// line marks a new file or a skip, so an entry is never joined across it.
// The driver hands every event to the query families, which flush one
// metric sample per second of the log's own clock, and offers it to the
// sample statistics (digests, query log, query samples). When the line
// channel closes, the driver lets both finish, flushes the log's last
// second, and then raises the returned signal; until then it may still
// send on `metrics` and `samples` and offer on `reset_or_nil`, so their
// owners close them only after the signal.
//
// With a reset channel (RDS logs), the driver offers true on it, without
// waiting, when the log's events lag more than a minute behind the wall
// clock for ten distinct wall-clock seconds; the reader polls it and skips
// to the end of its file. Without one (a local file) old times never count
// as late.
#ifndef QX_MAIN_SLOWLOG_SLOWLOG_H_
#define QX_MAIN_SLOWLOG_SLOWLOG_H_

#include <memory>
#include <optional>
#include <string>

#include "core/polytick/polytick.h"
#include "core/telemetry/sample.h"
#include "eventreporter/eventreporter.h"
#include "features/features.h"
#include "metricagent/samplelink_chan.h"
#include "rt/chan.h"

namespace qx::queries {
class DigestQueue;
}

namespace qx::main {

// What the slow-log path uses of the rest of the agent besides its
// channels. Every member may be empty: no digests offered, no tag-rate
// event sent, no ticker subscription, no feature mirrored.
struct SlowLogServices {
  std::shared_ptr<queries::DigestQueue> digests;
  std::shared_ptr<eventreporter::EventClient> events;
  std::optional<polytick::Ticker> ticker;  // the shared ticker; its subscription names the task
  features::FeatureHandle query_metrics;   // "Query Metrics", mirrors the check-in
};

rt::Signal startMonitoringSlowLog(const rt::Chan<std::string>& lines,
                                  const rt::Chan<bool>& reset_or_nil,
                                  const rt::Chan<telemetry::Sample>& metrics,
                                  const metricagent::QuerySampleChan& samples,
                                  const SlowLogServices& services);

}  // namespace qx::main

#endif  // QX_MAIN_SLOWLOG_SLOWLOG_H_
