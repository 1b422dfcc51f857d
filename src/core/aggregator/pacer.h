// The schedule of the paced datagram loop: samples of the current second
// are held and let out over 29-ms ticks during the first 725 ms of that
// second, in proportion to a moving average of points per second, so that
// the aggregator is not hit by every collector's burst at the start of a
// second. Samples of an earlier second, and samples arriving after 725 ms,
// go out at once. Times are wall-clock times: seconds are Unix seconds, as
// in the samples' timestamps.
//
// The pacer only decides when; `send` writes. One task drives it.
#ifndef QX_CORE_AGGREGATOR_PACER_H_
#define QX_CORE_AGGREGATOR_PACER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

#include "core/telemetry/telemetry.h"
#include "rt/duration.h"

namespace qx::aggregator {

class Pacer {
 public:
  using Time = std::chrono::system_clock::time_point;
  using SendFn = std::function<void(const telemetry::Sample&)>;

  static constexpr rt::Duration kTick = std::chrono::milliseconds(29);
  static constexpr rt::Duration kWindow = std::chrono::milliseconds(725);

  explicit Pacer(SendFn send) : send_(std::move(send)) {}

  // A sample received at `now` (with its self-count point already added).
  void OnSample(telemetry::Sample s, Time now);
  // A tick of the 29-ms ticker at `now`.
  void OnTick(Time now);
  // Sends every pending sample, oldest first.
  void FlushWhole();

  size_t pending() const { return pending_.size(); }
  double average() const { return average_; }
  int64_t points_sent() const { return sent_; }
  int64_t points_queued() const { return queued_; }

 private:
  void FlushPaced(rt::Duration elapsed);

  SendFn send_;
  std::deque<telemetry::Sample> pending_;  // of the current second, oldest first
  double average_ = 100.0;                 // points per second
  int64_t sent_ = 0;                       // from the pending list, since the last whole flush
  int64_t queued_ = 0;                     // this second
};

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_PACER_H_
