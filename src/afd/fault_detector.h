// The fault registry: runs named detectors over every observation pair and
// turns their answers into fault episodes. A detector's first fault opens an
// episode (an event with a fresh UUID, Duration 1 and the fault's score),
// further faults extend it (Duration + 1, Score the highest seen), and the
// first pair without a fault closes it. New and closed episodes are handed
// out once each, as the lists UnrecordedFaults and EndedFaults; each keeps
// its 15 most recent entries. An open episode's event is one record shared
// by the registry and the unrecorded list, so changes made to it through
// ForwardFaults stay with the episode.
//
// Detector names are "stall", "stall:disk" (any other configuration part
// gives the default configuration) and "pile-up" (any configuration part);
// the registered name is the episode's Category. Detectors run in the order
// they were registered.
//
// Used by one task; no locks. The channels it delivers to are the only
// shared objects.
#ifndef QX_AFD_FAULT_DETECTOR_H_
#define QX_AFD_FAULT_DETECTOR_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "afd/detector/detector.h"
#include "afd/fault.h"
#include "api_client/records.h"
#include "core/ts/ts.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::afd {

using EventPtr = std::shared_ptr<api_client::Event>;

// Scores above this (and not-a-number) are stored as it: a steady series
// gives infinite severities, which JSON cannot carry.
inline constexpr double kMaxScore = 1e6;

class FaultDetector {
 public:
  // Replaces the registered detectors with one new detector per name; the
  // first name that cannot be made fails the call and leaves the previous
  // set. A name given twice keeps its first place and its second detector.
  // Open episodes are not touched.
  rt::Error Register(const std::vector<std::string>& names);

  // Called with each detector's answer on a pair, in registration order.
  using Observer = std::function<void(const std::string& name, const std::optional<Fault>&)>;
  // Runs every detector on the pair; true when at least one reported a fault.
  bool AddObservation(double throughput, double concurrency, ts::Ts t,
                      const Observer& observe = nullptr);

  // Each returns its list and leaves an empty one behind.
  std::vector<EventPtr> UnrecordedFaults();
  std::vector<EventPtr> EndedFaults();
  // The open episodes, in the order they opened.
  std::vector<EventPtr> OngoingFaults() const;

  // Calls `change` on every event, then offers a copy of it to `ch`,
  // waiting at most 500 ms / events.size() per event; a late event is
  // logged with `name` and dropped. True when every event was delivered.
  static bool ForwardFaults(const std::vector<EventPtr>& events,
                            const rt::Chan<api_client::Event>& ch, std::string_view name,
                            const std::function<void(api_client::Event&)>& change);

 private:
  std::vector<std::pair<std::string, std::unique_ptr<detector::Detector>>> detectors_;
  std::vector<std::pair<std::string, EventPtr>> ongoing_;  // in opening order
  std::vector<EventPtr> unrecorded_;
  std::vector<EventPtr> ended_;
};

// (detector part, configuration part) of "detector:config"; any other
// number of ':'-separated parts gives (the whole name, "").
std::pair<std::string, std::string> splitDetectorAndConfigNames(std::string_view name);

// A detector for a registered name, or `afd: unknown detector "<name>"`.
rt::Result<std::unique_ptr<detector::Detector>> createDetector(std::string_view name);

// A new episode's event: Start t, a fresh UUID, the fault's Duration, and
// its Severity as Score (at most kMaxScore; kMaxScore for not-a-number).
api_client::Event generateEvent(const Fault& fault, ts::Ts t);

}  // namespace qx::afd

#endif  // QX_AFD_FAULT_DETECTOR_H_
