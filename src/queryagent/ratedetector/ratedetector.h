// A detector of a sustained high rate: it averages the values counted per
// second over fixed 90-second buckets (over the seconds in which something
// was counted, not the bucket's width) and counts how many bucket changes in
// a row found the average of the bucket before at or above the threshold.
// Buckets without any count are skipped: the next count closes the last
// bucket that had one.
//
// Not safe for concurrent use; the owning task serialises access.
#ifndef QX_QUERYAGENT_RATEDETECTOR_RATEDETECTOR_H_
#define QX_QUERYAGENT_RATEDETECTOR_RATEDETECTOR_H_

#include <cstdint>
#include <functional>

#include "core/ts/ts.h"

namespace qx::ratedetector {

// The wall clock as a Unix second; replaceable for tests.
using Clock = std::function<int64_t()>;

class Detector {
 public:
  // Adds v at the Unix second of t.
  void Inc(ts::TimePoint t, double v);

  // Whether enough time has passed since creation to trust HighRate: never
  // within two buckets, always after four, in between only while no high
  // bucket is being counted.
  bool Primed() const;
  // At least three bucket changes in a row saw a high average, and the
  // average did not fall by more than 0.5 at the last change.
  bool HighRate() const;

  // The average per second of the last completed bucket.
  double PreviousAvgRate() const { return previous_avg_rate_; }
  // The change of that average at the last bucket change (new minus old).
  double Decay() const { return decay_; }
  int64_t IterationsOverThreshold() const { return iterations_over_threshold_; }

 private:
  friend Detector New(double threshold, Clock clock);
  Detector(double threshold, Clock clock);

  static constexpr int64_t kBucketWidth = 90;
  Clock clock_;
  double threshold_;
  int64_t starting_time_;
  int64_t current_time_ = 0;
  double current_value_ = 0;
  double num_seconds_ = 0;
  double previous_avg_rate_ = 0;
  double decay_ = 0;
  int64_t iterations_over_threshold_ = 0;
};

// A detector for `threshold` per second, started now by `clock` (the system
// clock when unset).
Detector New(double threshold, Clock clock = nullptr);

// The system clock's Unix second.
int64_t WallClock();

}  // namespace qx::ratedetector

#endif  // QX_QUERYAGENT_RATEDETECTOR_RATEDETECTOR_H_
