/*
 * Each sample is either sent at once or queued, by its timestamp and its arrival within the
 * second. Ticks drain the queue in proportion to the average until the window closes, then whole.
 * The average is updated only when a late sample arrives.
 */
#include "core/aggregator/pacer.h"

#include <algorithm>

namespace qx::aggregator {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

seconds SecondOf(Pacer::Time t) { return duration_cast<seconds>(t.time_since_epoch()); }

rt::Duration IntoSecond(Pacer::Time t) { return t.time_since_epoch() - SecondOf(t); }

}  // namespace

void Pacer::OnSample(telemetry::Sample s, Time now) {
  // Timestamps are 32-bit Unix seconds; compare them as such.
  const uint32_t current = static_cast<uint32_t>(SecondOf(now).count());
  if (static_cast<uint32_t>(s.Timestamp) < current) {
    send_(s);
    return;
  }
  if (IntoSecond(now) < kWindow) {
    queued_ += static_cast<int64_t>(s.GetNumMetrics());
    pending_.push_back(std::move(s));
    return;
  }
  FlushWhole();
  if (queued_ != 0) {
    // Each update gives the new count a fifteenth of the weight: 100 with 30 queued becomes 1430 /
    // 15, about 95.3.
    average_ = (14 * average_ + static_cast<double>(queued_)) / 15;
    queued_ = 0;
  }
  send_(s);
}

void Pacer::OnTick(Time now) {
  rt::Duration s = IntoSecond(now);
  if (s <= kTick) return;
  if (s > kWindow) {
    FlushWhole();
  } else {
    FlushPaced(s - kTick);
  }
}

void Pacer::FlushWhole() {
  if (pending_.empty()) return;
  while (!pending_.empty()) {
    send_(pending_.front());
    pending_.pop_front();
  }
  sent_ = 0;
}

void Pacer::FlushPaced(rt::Duration elapsed) {
  if (pending_.empty()) return;
  const double share = std::chrono::duration<double>(elapsed) / kWindow;
  const int64_t budget = static_cast<int64_t>(share * average_ - static_cast<double>(sent_));
  // Limits catching up in one tick: with average 100 and 3 points sent, 671 ms elapsed gives a
  // budget of 89, but the cap is 6, so the target is 9.
  const int64_t cap = (static_cast<int64_t>(3 * average_) + 25) / 50;
  const int64_t target = sent_ + std::min(budget, cap);
  // At least one sample per flush, whatever the budget says.
  do {
    send_(pending_.front());
    sent_ += static_cast<int64_t>(pending_.front().GetNumMetrics());
    pending_.pop_front();
  } while (!pending_.empty() && sent_ < target);
}

}  // namespace qx::aggregator
