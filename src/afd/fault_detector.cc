/*
 * Passes each pair of observations through the registered detectors and keeps one open event per
 * detector name while its faults last. AddObservation puts a new event in both the ongoing and the
 * unrecorded list, and moves it from ongoing to ended on the first pair without a fault. The lists
 * share the record, so Duration and Score still grow in an event already handed out. ForwardFaults
 * uses none of this state: it works on the events it is given.
 */
#include "afd/fault_detector.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/detector/stall/stall.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "rt/fmt.h"

namespace qx::afd {

namespace {

constexpr size_t kMaxListed = 15;

void AppendCapped(std::vector<EventPtr>& list, EventPtr e) {
  list.push_back(std::move(e));
  // The oldest entry goes first. An event dropped from the unrecorded list stays in ongoing_, so
  // its episode carries on.
  if (list.size() > kMaxListed) list.erase(list.begin(), list.end() - kMaxListed);
}

}  // namespace

std::pair<std::string, std::string> splitDetectorAndConfigNames(std::string_view name) {
  size_t colon = name.find(':');
  // A second ':' gives back the whole name, so "stall:disk:x" matches no detector in
  // createDetector.
  if (colon == std::string_view::npos || name.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(name), ""};
  }
  return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

rt::Result<std::unique_ptr<detector::Detector>> createDetector(std::string_view name) {
  auto [det, config] = splitDetectorAndConfigNames(name);
  if (det == "stall") {
    return std::unique_ptr<detector::Detector>(std::make_unique<stall::Detector>(
        config == "disk" ? stall::kDiskConfig : stall::kDefaultConfig));
  }
  if (det == "pile-up") {
    return std::unique_ptr<detector::Detector>(std::make_unique<pile_up::Detector>());
  }
  return rt::Error::New(rt::Sprintf("afd: unknown detector \"%s\"", name));
}

api_client::Event generateEvent(const Fault& fault, ts::Ts t) {
  api_client::Event e;
  e.Start = t;
  e.UUID = uuid::Rand();
  e.Duration = static_cast<double>(fault.Duration);
  double s = fault.Severity;
  // Not-a-number needs its own test, because comparing it with kMaxScore is false and would let it
  // through.
  e.Score = std::isnan(s) || s > kMaxScore ? kMaxScore : s;
  return e;
}

rt::Error FaultDetector::Register(const std::vector<std::string>& names) {
  // Built aside, so a bad name can return before detectors_ is changed.
  decltype(detectors_) made;
  for (const std::string& name : names) {
    auto d = createDetector(name);
    if (!d.ok()) return d.error();
    auto same =
        std::find_if(made.begin(), made.end(), [&](const auto& p) { return p.first == name; });
    if (same != made.end()) {
      same->second = std::move(*d);
    } else {
      made.emplace_back(name, std::move(*d));
    }
  }
  // Detectors restart without history, even under a name used before: registering "pile-up" again
  // during its episode resets the count, and the next pair closes the episode.
  detectors_ = std::move(made);
  return {};
}

bool FaultDetector::AddObservation(double throughput, double concurrency, ts::Ts t,
                                   const Observer& observe) {
  bool any = false;
  for (auto& [name, det] : detectors_) {
    std::optional<Fault> fault = det->Update(throughput, concurrency);
    // The observer sees the fault as the detector made it, with Duration still 0.
    if (observe) observe(name, fault);
    auto open = std::find_if(ongoing_.begin(), ongoing_.end(),
                             [&](const auto& p) { return p.first == name; });
    if (fault) {
      any = true;
      fault->Duration = 1;
      api_client::Event e = generateEvent(*fault, t);
      e.Category = name;
      // Only the score of e is used when an episode is open; its UUID and start time are dropped
      // in favour of the first fault's. Scores 70, 90 and 80 end as Score 90, Duration 3.
      if (open != ongoing_.end()) {
        api_client::Event& ep = *open->second;
        ep.Score = std::max(ep.Score, e.Score);
        ep.Duration += 1;
      } else {
        auto ep = std::make_shared<api_client::Event>(std::move(e));
        ongoing_.emplace_back(name, ep);
        AppendCapped(unrecorded_, std::move(ep));
      }
    } else if (open != ongoing_.end()) {
      // The pointer is taken out first, since the erase destroys its entry.
      EventPtr ep = std::move(open->second);
      ongoing_.erase(open);
      AppendCapped(ended_, std::move(ep));
    }
  }
  return any;
}

std::vector<EventPtr> FaultDetector::UnrecordedFaults() { return std::exchange(unrecorded_, {}); }

std::vector<EventPtr> FaultDetector::EndedFaults() { return std::exchange(ended_, {}); }

// The records are shared, not copied, so a caller sees later extensions of the episode.
std::vector<EventPtr> FaultDetector::OngoingFaults() const {
  std::vector<EventPtr> out;
  for (const auto& [name, e] : ongoing_) out.push_back(e);
  return out;
}

bool FaultDetector::ForwardFaults(const std::vector<EventPtr>& events,
                                  const rt::Chan<api_client::Event>& ch, std::string_view name,
                                  const std::function<void(api_client::Event&)>& change) {
  // Also keeps the division below from dividing by zero.
  if (events.empty()) return true;
  // The whole call waits at most about 500 ms, however many events it has.
  const auto per_event =
      std::chrono::nanoseconds(std::chrono::nanoseconds(std::chrono::milliseconds(500)).count() /
                               static_cast<int64_t>(events.size()));
  bool all = true;
  for (const EventPtr& e : events) {
    // Applied to the shared record before the send, so the change stays even when the send times
    // out.
    change(*e);
    if (!ch.SendFor(*e, per_event)) {
      log::Warnf("unable to send fault event %v to %s", e->UUID, name);
      all = false;
    }
  }
  return all;
}

}  // namespace qx::afd
