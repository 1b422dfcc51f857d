// The panic-tolerant runner: runs a task body, and again after each panic,
// until it returns normally or panics come too fast for too long.
//
// The panic rate is an exponentially weighted moving average of the
// instantaneous rate (1 / seconds since the previous panic) with an age of
// Timeout in seconds. When it goes over RateLimit a grace period of Timeout
// starts; the runner gives up at a panic that comes at least Timeout later
// while the rate is still over, by raising a panic of its own
// ("giving up after N errors at R/sec since T") that leaves Run. A panic at
// or below the limit in between ends the grace period.
//
// Run is called in the task it protects; the options are copied, so one
// set may be shared by all tasks.
#ifndef QX_ROBUSTLY_ROBUSTLY_H_
#define QX_ROBUSTLY_ROBUSTLY_H_

#include <chrono>
#include <functional>
#include <string>

#include "rt/duration.h"

namespace qx::robustly {

struct RunOptions {
  double RateLimit = 0;       // panics per second; 0 means 1.0
  rt::Duration Timeout{};     // grace period and age of the average; 0 means 1s
  rt::Duration RetryDelay{};  // pause before a new run
  bool PrintStack = false;    // log each panic with its stack
  // Where the panic lines go; unset means standard error, one line with
  // date and time.
  std::function<void(const std::string&)> Logger;

  // The clocks the runner reads; unset means the system's. Tests replace them.
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<void(rt::Duration)> Sleep;
};

// Runs `body` until it returns normally and returns the number of panics
// it caught on the way.
int Run(const std::function<void()>& body, RunOptions options = {});

}  // namespace qx::robustly

#endif  // QX_ROBUSTLY_ROBUSTLY_H_
