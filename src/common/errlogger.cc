/*
 * Update reduces an error to its code, compares it with the remembered one and chooses between a
 * warning, a debug line and silence; Set fills the same state beforehand, so a known error then
 * counts as a repeat.
 */
#include "common/errlogger.h"

#include "log/log.h"

namespace qx::common {

rt::Error NewCodedError(const rt::Error& err, std::string code) {
  if (err.ok() || code.empty()) return rt::Error();
  return rt::Error::WithCode(err, std::move(code));
}

std::string ErrorCode(const rt::Error& err) {
  if (err.ok()) return "";
  if (!err.code().empty()) return err.code();
  return err.message();
}

ErrLogger::ErrLogger(std::string prefix, rt::Duration interval, bool sticky, Clock now)
    : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), now_(std::move(now)) {
  // "getBgwriter:" logs as "getBgwriter: <error>".
  if (!prefix_.empty() && prefix_.back() != ' ') prefix_ += ' ';
}

std::chrono::system_clock::time_point ErrLogger::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

bool ErrLogger::Update(const rt::Error& err) {
  if (err.ok()) {
    // Forgetting the code here makes the same error warn as new after a success.
    if (!sticky_) {
      last_err_code_.clear();
      last_log_ = {};
    }
    return false;
  }
  std::string code = ErrorCode(err);
  if (!last_err_code_.empty() && code == last_err_code_) {
    if (interval_.count() == 0) {
      log::Debugln(prefix_ + err.message());
    } else if (Now() - last_log_ >= interval_) {
      // Restarts the interval: with 60 s, a repeat at 59 s stays silent, and one logged at 60 s
      // silences the next until 120 s.
      last_log_ = Now();
      log::Warnln(prefix_ + err.message());
    }
    return false;
  }
  last_err_code_ = std::move(code);
  last_log_ = Now();
  log::Warnln(prefix_ + err.message());
  return true;
}

void ErrLogger::Set(const rt::Error& err) {
  last_err_code_ = ErrorCode(err);
  last_log_ = last_err_code_.empty() ? std::chrono::system_clock::time_point{} : Now();
}

}  // namespace qx::common
