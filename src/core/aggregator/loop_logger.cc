/*
 * Lines bypass the levelled logger through a raw write, and a time comparison keeps repeated
 * messages apart.
 */
#include "core/aggregator/loop_logger.h"

#include "log/log.h"

namespace qx::aggregator {

void SinkLogger::Print(std::string_view msg) { log::WriteRaw(msg); }

void SinkLogger::Fatal(std::string_view msg) {
  log::WriteRaw(msg);
  log::ExitFatal();
}

bool ReportLimiter::Allow(Clock::time_point now) {
  // Strictly more than the interval must pass; a refusal leaves last_ unchanged.
  if (last_ && now - *last_ <= interval_) return false;
  last_ = now;
  return true;
}

}  // namespace qx::aggregator
