// The time sources of a real ticker: the wall clock its ticks are aligned
// to and stamped with, and the monotonic clock its period is measured on.
// Tests substitute their own to run a ticker without waiting.
#ifndef QX_CORE_POLYTICK_CLOCK_H_
#define QX_CORE_POLYTICK_CLOCK_H_

#include <chrono>

#include "rt/chan.h"
#include "rt/duration.h"

namespace qx::polytick {

using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual rt::Clock::time_point Monotonic() = 0;
  // Waits until Monotonic() reaches `deadline` (true), or until `stop` is
  // closed (false, at once).
  virtual bool SleepUntil(rt::Clock::time_point deadline, const rt::Chan<bool>& stop) = 0;
};

// The system's clocks. Lives for the whole process.
Clock* RealClock();

// How long to wait from the wall-clock reading `now` so that a timer of
// `period` ticks at `phase` past a multiple of the period (counted from the
// Unix epoch). A full period when the clock already reads the phase is not
// waited: the result is then 0. The phase must be 0 or more.
rt::Duration AlignmentDelay(Time now, rt::Duration period, rt::Duration phase);

}  // namespace qx::polytick

#endif  // QX_CORE_POLYTICK_CLOCK_H_
