// Error trackers that log an error once and repeat it only after an
// interval, keyed by the error's code rather than its wording.
//
// The code of an error: none for no error; its code() when it carries one
// (NewCodedError); otherwise its text. A tracker belongs to one task and is
// not locked.
#ifndef QX_COMMON_ERRLOGGER_H_
#define QX_COMMON_ERRLOGGER_H_

#include <chrono>
#include <functional>
#include <string>

#include "rt/duration.h"
#include "rt/error.h"

namespace qx::common {

// `err` with a code, or no error at all when err is absent or code empty.
rt::Error NewCodedError(const rt::Error& err, std::string code);
std::string ErrorCode(const rt::Error& err);

class ErrLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `prefix` goes before every message, followed by a blank unless empty or
  // already ending in one;
  // `interval` 0 logs repeats at debug level only; a `sticky` tracker keeps
  // the remembered code across successes. `now` replaces the clock in tests.
  ErrLogger(std::string prefix, rt::Duration interval, bool sticky, Clock now = nullptr);

  // Logs `err` unless it repeats the remembered code within the interval.
  // True only when the code changed (a new error was warned about).
  bool Update(const rt::Error& err);
  // Remembers err's code without writing anything.
  void Set(const rt::Error& err);

 private:
  std::chrono::system_clock::time_point Now() const;

  std::string last_err_code_;
  std::string prefix_;
  std::chrono::system_clock::time_point last_log_{};
  rt::Duration interval_;
  bool sticky_;
  Clock now_;
};

}  // namespace qx::common

#endif  // QX_COMMON_ERRLOGGER_H_
