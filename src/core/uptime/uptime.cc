#include "core/uptime/uptime.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "rt/task.h"

namespace qx::uptime {
namespace {

std::atomic<int32_t> counter{1};

// Ticks every second from the start; the first tick is not counted.
void Count() {
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(start + std::chrono::seconds(1));
  for (int64_t n = 2;; ++n) {
    std::this_thread::sleep_until(start + std::chrono::seconds(n));
    counter.fetch_add(1, std::memory_order_relaxed);
  }
}

// Started with the process, so the count covers its whole life.
const bool started = [] {
  rt::Go("uptime", Count);
  return true;
}();

}  // namespace

int32_t GetUptimeSeconds() { return counter.load(std::memory_order_relaxed); }

}  // namespace qx::uptime
