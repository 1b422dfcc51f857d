/*
 * Turns two streams of per-second observations into stall events. FaultPairing joins a throughput
 * and a concurrency value of the same second and derives a rate; EvaluateFaultPair hands that pair
 * to the detector and forwards opened and ended episodes to their channels. detectFaults is the
 * loop around both and owns the detector and the pairing, so neither needs a lock. Pairs must
 * arrive in time order to give a rate.
 */
#include "qx_pgsql_metrics/fault.h"

#include "log/log.h"
#include "rt/fmt.h"
#include "rt/select.h"

namespace qx::main {

std::optional<FaultPair> FaultPairing::Throughput(const faultObservation& o) {
  tput_ = o;
  return Pair();
}

std::optional<FaultPair> FaultPairing::Concurrency(const faultObservation& o) {
  conc_ = o;
  return Pair();
}

std::optional<FaultPair> FaultPairing::Pair() {
  // Either kind may arrive first; the second one completes the pair. A second for which only one
  // kind arrives yields nothing.
  if (tput_.timestamp != conc_.timestamp) return std::nullopt;
  const ts::Ts t = tput_.timestamp;
  const double c = conc_.value;
  if (subtract_) tput_.value = tput_.value > c ? tput_.value - c : 0;
  const double v = tput_.value;
  double rate = 0;
  // For example, 1000 at second 10 and 1300 at second 12 give 300 / 2 = 150 per second. The test
  // on t also keeps the divisor above zero.
  if (prev_.timestamp != 0 && t > prev_.timestamp && v >= prev_.value) {
    rate = (v - prev_.value) / static_cast<double>(t.Sub(prev_.timestamp));
  }
  // Stored even when the rate was 0, so that after a counter reset the next pair is measured from
  // the new, lower value.
  prev_ = faultObservation{v, t};
  return FaultPair{t, rate, c};
}

void SetStallEvent(api_client::Event& e, uint64_t host, const std::string& metric) {
  e.Host = host;
  e.Type = std::string(kStallEventType);
  e.Metric = metric;
  e.Level = "warn";
  e.Message =
      rt::Sprintf("PostgreSQL Server Stall - Duration %.2fs, Severity %.2f", e.Duration, e.Score);
}

void EvaluateFaultPair(afd::FaultDetector& detector, const FaultPair& pair, const FaultSinks& sinks,
                       const afd::FaultDetector::Observer& observe) {
  auto set = [&](api_client::Event& e) { SetStallEvent(e, sinks.host, sinks.metric); };
  if (detector.AddObservation(pair.rate, pair.concurrency, pair.timestamp, observe)) {
    log::Println("fault in progress");
    afd::FaultDetector::ForwardFaults(detector.UnrecordedFaults(), sinks.tracker, "tracker", set);
  }
  // Asked for on every pair, not only when a fault is open, since an episode ends on a pair that
  // is itself no fault.
  std::vector<afd::EventPtr> ended = detector.EndedFaults();
  afd::FaultDetector::ForwardFaults(ended, sinks.api, "API", set);
  if (!ended.empty()) {
    telemetry::Sample s = telemetry::NewSample();
    s.Host = sinks.host;
    // The second that was judged, not the time of sending, so the count lines up with the
    // observations behind it.
    s.Timestamp = pair.timestamp;
    s.Add(kFaultCountMetric, static_cast<double>(ended.size()), telemetry::kCount);
    sinks.metrics.Send(s);
  }
}

afd::FaultDetector NewServerFaultDetector(bool pileup) {
  afd::FaultDetector d;
  std::vector<std::string> names{"stall"};
  if (pileup) names.emplace_back("pile-up");
  (void)d.Register(names);  // these names always register
  return d;
}

void detectFaults(const rt::Chan<telemetry::Sample>& metrics,
                  const rt::Chan<api_client::Event>& events,
                  const rt::Chan<api_client::Event>& faults_to_send,
                  const rt::Chan<faultObservation>& tput_in,
                  const rt::Chan<faultObservation>& conc_in, bool subtract,
                  const std::string& tput_metric, uint64_t host, bool pileup) {
  afd::FaultDetector detector = NewServerFaultDetector(pileup);
  FaultPairing pairing(subtract);
  const FaultSinks sinks{metrics, events, faults_to_send, host, tput_metric};
  rt::Chan<faultObservation> tput = tput_in, conc = conc_in;  // nil once closed
  // A closed channel is always ready to receive, so it is replaced by a nil one, which the select
  // never picks. Otherwise the loop would spin on it and starve the open channel.
  while (!tput.IsNil() || !conc.IsNil()) {
    std::optional<FaultPair> pair;
    rt::Select()
        .Recv(tput,
              [&](std::optional<faultObservation> o) {
                if (o) {
                  pair = pairing.Throughput(*o);
                } else {
                  tput = {};
                }
              })
        .Recv(conc,
              [&](std::optional<faultObservation> o) {
                if (o) {
                  pair = pairing.Concurrency(*o);
                } else {
                  conc = {};
                }
              })
        .Wait();
    // One round receives one observation and so yields at most one pair; a round that only saw a
    // channel close yields none.
    if (pair) EvaluateFaultPair(detector, *pair, sinks);
  }
}

}  // namespace qx::main
