// Where the send loops write their messages, and how often.
//
// The loops take a Logger and may be given none, which silences them. The
// agent gives SinkLogger: lines with date and time but no level tag and no
// process id, written whatever the configured level. Fatal writes the line
// and ends the process with exit status 1.
//
// A loop repeats a failure message at most once per minute; one
// ReportLimiter per loop is shared by all its messages, and the first
// message always goes out.
#ifndef QX_CORE_AGGREGATOR_LOOP_LOGGER_H_
#define QX_CORE_AGGREGATOR_LOOP_LOGGER_H_

#include <chrono>
#include <optional>
#include <string_view>

#include "rt/duration.h"

namespace qx::aggregator {

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one line; `msg` may end in a line feed.
  virtual void Print(std::string_view msg) = 0;
  // Writes one line and ends the process with exit status 1.
  [[noreturn]] virtual void Fatal(std::string_view msg) = 0;
};

// The levelled logger's sink used directly.
class SinkLogger final : public Logger {
 public:
  void Print(std::string_view msg) override;
  [[noreturn]] void Fatal(std::string_view msg) override;
};

class ReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReportLimiter(rt::Duration interval = std::chrono::seconds(60)) : interval_(interval) {}
  // True when a message may be written at `now` (and remembers `now`).
  bool Allow(Clock::time_point now = Clock::now());

 private:
  rt::Duration interval_;
  std::optional<Clock::time_point> last_;
};

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_LOOP_LOGGER_H_
