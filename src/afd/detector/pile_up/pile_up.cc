/*
 * Keeps one counter between calls: a pair with concurrency under 100 clears it, so 59 high pairs,
 * one low pair and 59 high ones give no fault.
 */
#include "afd/detector/pile_up/pile_up.h"

#include "rt/fmt.h"

namespace qx::afd::pile_up {

std::optional<Fault> Detector::Update(double /*throughput*/, double c) {
  if (!(c >= 100)) {  // also for not-a-number
    time_over_threshold_ = 0;
    return std::nullopt;
  }
  ++time_over_threshold_;
  if (time_over_threshold_ < 60) return std::nullopt;
  return Fault{
      .Detector = "pile-up",
      .Duration = 0,
      .Severity = c / 10,
      .Diagnostics = rt::Sprintf("%s {c: %f}", "pile-up", c),
  };
}

}  // namespace qx::afd::pile_up
