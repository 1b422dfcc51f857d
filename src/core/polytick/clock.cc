#include "core/polytick/clock.h"

namespace qx::polytick {
namespace {

class SystemClock final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  rt::Clock::time_point Monotonic() override { return rt::Clock::now(); }
  bool SleepUntil(rt::Clock::time_point deadline, const rt::Chan<bool>& stop) override {
    // The stop channel is only ever closed, so anything but a time-out is the stop.
    return stop.RecvUntil(deadline).status == rt::RecvStatus::kTimeout;
  }
};

}  // namespace

Clock* RealClock() {
  static SystemClock* clock = new SystemClock();
  return clock;
}

rt::Duration AlignmentDelay(Time now, rt::Duration period, rt::Duration phase) {
  const rt::Duration rem = now.time_since_epoch() % period;
  if (rem == phase) return rt::Duration(0);
  if (rem < phase) return phase - rem;
  return period + phase - rem;
}

}  // namespace qx::polytick
