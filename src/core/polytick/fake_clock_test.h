// A clock for ticker tests: time moves only when the test advances it.
// Make them with NewFakeClock: a ticker's tasks may still look at their
// clock for a moment after Stop, so the clocks live until the process ends.
#ifndef QX_CORE_POLYTICK_FAKE_CLOCK_TEST_H_
#define QX_CORE_POLYTICK_FAKE_CLOCK_TEST_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/polytick/clock.h"

namespace qx::polytick {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time wall) : wall0_(wall) {}

  Time Now() override {
    std::lock_guard<std::mutex> l(mu_);
    return wall0_ + (mono_ - rt::Clock::time_point());
  }
  rt::Clock::time_point Monotonic() override {
    std::lock_guard<std::mutex> l(mu_);
    return mono_;
  }
  bool SleepUntil(rt::Clock::time_point deadline, const rt::Chan<bool>& stop) override {
    std::unique_lock<std::mutex> l(mu_);
    auto it = sleepers_.insert(deadline);
    cv_.notify_all();
    // A closing channel cannot wake a condition variable: look every few ms.
    while (mono_ < deadline) {
      if (stop.Closed()) {
        sleepers_.erase(it);
        return false;
      }
      cv_.wait_for(l, std::chrono::milliseconds(5));
    }
    sleepers_.erase(it);
    return true;
  }

  void Advance(rt::Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    mono_ += d;
    cv_.notify_all();
  }
  // Waits until a task sleeps towards a deadline still ahead.
  bool WaitForSleeper() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30),
                        [&] { return !sleepers_.empty() && *sleepers_.rbegin() > mono_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const Time wall0_;
  rt::Clock::time_point mono_{};
  std::multiset<rt::Clock::time_point> sleepers_;
};

inline FakeClock* NewFakeClock(Time wall) {
  static auto* clocks = new std::vector<std::unique_ptr<FakeClock>>();
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  clocks->push_back(std::make_unique<FakeClock>(wall));
  return clocks->back().get();
}

}  // namespace qx::polytick

#endif  // QX_CORE_POLYTICK_FAKE_CLOCK_TEST_H_
