/*
 * Decides from the caller's `now` whether an error is logged; no clock is read here. VerifyNoError
 * sends a success to Reset and an error to Error, which sets the next pause before it calls the
 * logging function.
 */
#include "sys/explogger/explogger.h"

namespace qx::explogger {

expLoggerState::expLoggerState(int maxFailCount, LogFunc logger, std::string logPrefix)
    : maxFailCount_(maxFailCount), logger_(std::move(logger)), logPrefix_(std::move(logPrefix)) {}

void expLoggerState::Error(Time now, const rt::Error& err) {
  totalFailCount_++;
  if (!(now > tsNextErrorLog_)) return;
  // Grows only with errors that get past the pause, so the first gives 2^1 = 2 s.
  if (failCount_ < maxFailCount_) failCount_++;
  // 2^32 s is beyond any clock's range here; a larger cap would overflow.
  const int exp = failCount_ < 0 ? 0 : (failCount_ > 32 ? 32 : failCount_);
  const auto pause = std::chrono::seconds(int64_t{1} << exp);
  // Compared by subtraction because now + pause could itself overflow.
  tsNextErrorLog_ = now > Time::max() - pause ? Time::max() : now + pause;
  if (logger_) logger_(logPrefix_, err);
}

void expLoggerState::Reset() {
  if (failCount_ != 0) {
    failCount_ = 0;
    tsNextErrorLog_ = Time::min();
  }
}

bool expLoggerState::VerifyNoError(Time now, const rt::Error& err) {
  if (!err) {
    Reset();
    return true;
  }
  Error(now, err);
  return false;
}

expLoggerState New(int maxFailCount, LogFunc logger, std::string logPrefix) {
  return expLoggerState(maxFailCount, std::move(logger), std::move(logPrefix));
}

}  // namespace qx::explogger
