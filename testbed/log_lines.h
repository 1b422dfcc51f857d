// A log sink that keeps every line in memory, for tests that check what the
// agent logs: log::SetSink(lines) to capture, Take() to read and forget.
// Header-only; the test links the logger itself.
#ifndef QX_TESTBED_LOG_LINES_H_
#define QX_TESTBED_LOG_LINES_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qx::testbed {

class LogLines : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::move(lines_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qx::testbed

#endif  // QX_TESTBED_LOG_LINES_H_
