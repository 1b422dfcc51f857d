/*
 * Starts named, detached threads whose escaping exceptions end the process, and counts outstanding
 * work under a mutex, waking waiters when the count reaches zero.
 */
#include "rt/task.h"

#include <pthread.h>

#include <thread>

#include "rt/panic.h"

namespace qx::rt {

void Go(std::string name, std::function<void()> body) {
  std::thread t([name = std::move(name), body = std::move(body)]() mutable {
    // Linux keeps at most 15 characters of a thread's name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (...) {
      // Must stay inside the catch block, since CurrentPanic reads the exception in flight.
      HandleUncaughtPanic(CurrentPanic());
    }
  });
  t.detach();
}

void Sleep(Duration d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  count_ += n;
  if (count_ < 0) RaisePanic("sync: negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return count_ == 0; });
}

}  // namespace qx::rt
