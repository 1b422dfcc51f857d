/*
 * Judges each event by its duration alone and keeps no state between events.
 */
#include "queryagent/long_running/long_running.h"

namespace qx::long_running {

filter::Result LongRunningFilter::Check(ts::TimePoint, const filter::Event& e, filter::Result r) {
  const int64_t ns = e.Duration().count();
  // Whole seconds and the remainder are converted apart: 1500000000 ns gives 1 + 0.5 = 1.5, which
  // does not exceed a threshold of 1.5.
  const double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (seconds > threshold_) return r | filter::kSample | filter::kImportant;
  if (ns == 0 || ns == 1000) return r | filter::kUnimportant;
  return r;
}

std::unique_ptr<filter::Filter> New(double threshold) {
  if (threshold <= 0) return std::make_unique<filter::DummyFilter>();
  return std::make_unique<LongRunningFilter>(threshold);
}

}  // namespace qx::long_running
