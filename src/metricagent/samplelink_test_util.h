// Test helpers of the sample link: a log sink that keeps lines.
#ifndef QX_METRICAGENT_SAMPLELINK_TEST_UTIL_H_
#define QX_METRICAGENT_SAMPLELINK_TEST_UTIL_H_

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qx::metricagent {

class LogLines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  // Lines that contain `part`.
  std::vector<std::string> With(std::string_view part) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [&](const std::string& s) { return s.find(part) != std::string::npos; });
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Captures the process log for the scope's lifetime.
class CapturedLog {
 public:
  CapturedLog() : lines_(std::make_shared<LogLines>()) { log::SetSink(lines_); }
  ~CapturedLog() { log::SetSink(log::StderrSink()); }
  const LogLines& lines() const { return *lines_; }

 private:
  std::shared_ptr<LogLines> lines_;
};

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_SAMPLELINK_TEST_UTIL_H_
