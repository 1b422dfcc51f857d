/*
 * Runs a body in a loop, turning each thrown exception into a rate sample, and returns the panic
 * count once the body finishes normally. Run first fills unset options through WithDefaults, so
 * the loop can call the clock, sleep and logger without checks. After a catch the order is fixed:
 * count, sample, decide whether to give up, and only then log and sleep, so the panic that ends
 * the run is neither logged nor followed by a delay.
 */
#include "robustly/robustly.h"

#include <time.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "ewma/ewma.h"
#include "rt/fmt.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace qx::robustly {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::string FormatTime(TimePoint t, const char* layout) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  ::localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = ::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// One line on standard error, after the date and time.
void StderrLine(const std::string& text) {
  std::string line = FormatTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ") + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

RunOptions WithDefaults(RunOptions o) {
  if (o.RateLimit == 0) o.RateLimit = 1.0;
  if (o.Timeout == rt::Duration(0)) o.Timeout = std::chrono::seconds(1);
  if (!o.Logger) o.Logger = StderrLine;
  if (!o.Now) o.Now = [] { return std::chrono::system_clock::now(); };
  if (!o.Sleep) o.Sleep = rt::Sleep;
  return o;
}

double Seconds(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int Run(const std::function<void()>& body, RunOptions options) {
  const RunOptions o = WithDefaults(std::move(options));
  int panics = 0;
  // Starting from the time of the call gives the first panic an interval too: a body that fails
  // 0.1s in adds a sample of 10/s.
  TimePoint last_panic = o.Now();
  std::optional<TimePoint> over_limit_since;
  bool within_limit = true;
  bool within_grace = true;
  const std::unique_ptr<ewma::MovingAverage> rate = ewma::NewMovingAverage(Seconds(o.Timeout));

  for (;;) {
    rt::PanicInfo info;
    try {
      body();
      return panics;
    } catch (...) {
      info = rt::CurrentPanic();
    }
    ++panics;
    const TimePoint now = o.Now();
    const double since = Seconds(now - last_panic);
    // Two panics at the same instant give no rate.
    if (since > 0) {
      rate->Add(1 / since);
      if (rate->Value() > o.RateLimit) {
        // Only the crossing sets the start, so later panics over the limit don't push the deadline
        // out: crossing at 0.1s with a 30s Timeout makes within_grace false from 30.1s on.
        if (within_limit) over_limit_since = now;
        within_grace = now < *over_limit_since + o.Timeout;
        within_limit = false;
      } else {
        within_limit = true;
      }
    }
    last_panic = now;

    if (!within_limit && !within_grace) {
      rt::Panicf("giving up after %d errors at %.2f/sec since %s", panics, rate->Value(),
                 FormatTime(*over_limit_since, "%Y-%m-%d %H:%M:%S %z %Z"));
    }
    if (o.PrintStack) o.Logger(rt::Sprintf("[robustly] %v\n%s", info.value, info.stack));
    if (o.RetryDelay > rt::Duration(0)) o.Sleep(o.RetryDelay);
  }
}

}  // namespace qx::robustly
