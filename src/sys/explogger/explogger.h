// A logger for a recurring error that backs off exponentially.
//
// The first error of a run is logged at once, then the next ones only after
// pauses of 2, 4, 8 ... seconds, never more than 2^maxFailCount seconds
// apart; errors inside a pause are counted but not logged. The first success
// (Reset) starts the sequence over. Every logged error is passed to the
// logging function as the prefix and the error.
//
// Not locked: an exponential logger belongs to one task.
#ifndef QX_SYS_EXPLOGGER_EXPLOGGER_H_
#define QX_SYS_EXPLOGGER_EXPLOGGER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "rt/error.h"

namespace qx::explogger {

using Time = std::chrono::system_clock::time_point;
// Receives the prefix and the error, for example
//   [](const std::string& p, const rt::Error& e) { log::Warnln(p, e); }
using LogFunc = std::function<void(const std::string& prefix, const rt::Error& err)>;

class expLoggerState {
 public:
  expLoggerState(int maxFailCount, LogFunc logger, std::string logPrefix);

  // Counts `err` and logs it when `now` is past the current pause.
  void Error(Time now, const rt::Error& err);
  // Ends the back-off; the total count stays.
  void Reset();
  // Reset and true without an error; Error and false with one.
  bool VerifyNoError(Time now, const rt::Error& err);

  int failCount() const { return failCount_; }
  uint64_t totalFailCount() const { return totalFailCount_; }

 private:
  int maxFailCount_;
  int failCount_ = 0;
  uint64_t totalFailCount_ = 0;
  // Errors up to and including this time are not logged; "none" after a reset.
  Time tsNextErrorLog_ = Time::min();
  LogFunc logger_;
  std::string logPrefix_;
};

expLoggerState New(int maxFailCount, LogFunc logger, std::string logPrefix);

}  // namespace qx::explogger

#endif  // QX_SYS_EXPLOGGER_EXPLOGGER_H_
