// The server stall task: pairs the server's throughput and concurrency
// observations by second, turns the throughput counter into a rate, runs
// the fault detectors over every pair, sends each fault episode to the
// fault tracker when it opens and to the backend when it closes (both as a
// "PostgreSQL Server Stall" event with the same UUID), and counts closed
// episodes as "pgsql.status.quorlax_faults".
//
// FaultPairing and EvaluateFaultPair are the two steps of the loop, shared
// with the replay tool (tools/qx-afd) so that a recorded series is judged
// by the very code that judges the live one.
#ifndef QX_MAIN_FAULT_H_
#define QX_MAIN_FAULT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "afd/fault_detector.h"
#include "api_client/records.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "qx_pgsql_metrics/fault_observation.h"
#include "rt/chan.h"

namespace qx::main {

inline constexpr std::string_view kStallEventType = "PostgreSQL Server Stall";
inline constexpr std::string_view kFaultCountMetric = "pgsql.status.quorlax_faults";

// One pair to judge: the throughput rate and the concurrency of one second.
struct FaultPair {
  ts::Ts timestamp;
  double rate = 0;
  double concurrency = 0;
};

// Keeps the latest observation of each kind; when both belong to the same
// second they form a pair. With `subtract` the concurrency is taken off the
// throughput counter first (PgBouncer counts the requests in progress).
// The rate is 0 on the first pair, within one second and when the counter
// went backwards; the counter then restarts from the new value.
class FaultPairing {
 public:
  explicit FaultPairing(bool subtract) : subtract_(subtract) {}
  std::optional<FaultPair> Throughput(const faultObservation& o);
  std::optional<FaultPair> Concurrency(const faultObservation& o);

 private:
  std::optional<FaultPair> Pair();
  bool subtract_;
  faultObservation tput_, conc_, prev_;
};

// Where a pair's outcome goes, and what the events carry.
struct FaultSinks {
  rt::Chan<telemetry::Sample> metrics;
  rt::Chan<api_client::Event> api;      // closed episodes
  rt::Chan<api_client::Event> tracker;  // opened episodes
  uint64_t host = 0;
  std::string metric;  // the throughput metric the events name
};

// Fills the fields a stall event carries besides the episode's own.
void SetStallEvent(api_client::Event& e, uint64_t host, const std::string& metric);

// Judges one pair and delivers what it opened and closed (each delivery
// waits at most about 500 ms), then sends the count of closed episodes,
// waiting as long as that takes. `observe` sees every detector's answer.
void EvaluateFaultPair(afd::FaultDetector& detector, const FaultPair& pair, const FaultSinks& sinks,
                       const afd::FaultDetector::Observer& observe = nullptr);

// The detectors the task runs: "stall", and "pile-up" when enabled.
afd::FaultDetector NewServerFaultDetector(bool pileup);

// Runs until both observation channels are closed.
void detectFaults(const rt::Chan<telemetry::Sample>& metrics,
                  const rt::Chan<api_client::Event>& events,
                  const rt::Chan<api_client::Event>& faults_to_send,
                  const rt::Chan<faultObservation>& tput, const rt::Chan<faultObservation>& conc,
                  bool subtract, const std::string& tput_metric, uint64_t host, bool pileup);

}  // namespace qx::main

#endif  // QX_MAIN_FAULT_H_
