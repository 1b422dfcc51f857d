/*
 * Turns timed counts into per-second averages of 90-second buckets and a run length of high ones.
 * Inc does all the bucket work when a count arrives, so no timer closes a bucket. HighRate reads
 * only what Inc left behind, while Primed also weighs the detector's age by the clock.
 */
#include "queryagent/ratedetector/ratedetector.h"

#include <chrono>
#include <utility>

namespace qx::ratedetector {
namespace {

int64_t UnixSecond(ts::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

int64_t WallClock() { return UnixSecond(std::chrono::system_clock::now()); }

Detector::Detector(double threshold, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(WallClock)),
      threshold_(threshold),
      starting_time_(clock_()) {}

void Detector::Inc(ts::TimePoint t, double v) {
  const int64_t now = UnixSecond(t);
  // The zero test makes the very first count close an empty bucket even when it falls in seconds 0
  // to 89.
  if (now / kBucketWidth != current_time_ / kBucketWidth || current_time_ == 0) {
    // The threshold test reads the average from before this change, so a
    // high bucket starts to count one change after it completed.
    const double old = previous_avg_rate_;
    if (old >= threshold_) {
      ++iterations_over_threshold_;
    } else {
      iterations_over_threshold_ = 0;
    }
    previous_avg_rate_ = num_seconds_ > 0 ? current_value_ / num_seconds_ : 0;
    decay_ = previous_avg_rate_ - old;
    current_value_ = 0;
    num_seconds_ = 0;
  }
  current_value_ += v;
  // Must run before current_time_ moves: two counts at 9001 add one second, not two.
  if (current_time_ < now) num_seconds_ += 1;
  current_time_ = now;
}

bool Detector::Primed() const {
  // Whole widths only: an age of 179 gives 1, 180 gives 2 and 360 gives 4.
  const int64_t b = (clock_() - starting_time_) / kBucketWidth;
  if (b <= 1) return false;
  if (b > 3) return true;
  return iterations_over_threshold_ == 0;
}

bool Detector::HighRate() const { return iterations_over_threshold_ >= 3 && decay_ > -0.5; }

Detector New(double threshold, Clock clock) { return Detector(threshold, std::move(clock)); }

}  // namespace qx::ratedetector
