/*
 * Holds the one channel lock and the wait of Select, which polls its cases under that lock and
 * otherwise runs the default or sleeps on a single Waiter queued in each non-nil channel.
 */
#include "rt/chan.h"

#include <random>

#include "rt/select.h"

namespace qx::rt {

namespace chan_internal {

std::mutex& Mu() {
  static std::mutex* mu = new std::mutex;  // never destroyed: tasks outlive main
  return *mu;
}

void BlockForever(std::unique_lock<std::mutex>& l) {
  std::condition_variable cv;
  for (;;) cv.wait(l);
}

}  // namespace chan_internal

namespace {
size_t RandomStart(size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return n == 0 ? 0 : rng() % n;
}
}  // namespace

int Select::Wait() {
  std::unique_lock<std::mutex> l(chan_internal::Mu());
  const size_t n = cases_.size();
  const size_t start = RandomStart(n);
  int chosen = -1;
  // Polls in ring order from a random case, such as 2, 0, 1 for start 2 of 3, so an often ready
  // case can't starve the others.
  for (size_t k = 0; k < n && chosen < 0; ++k) {
    size_t i = (start + k) % n;
    if (!cases_[i]->Nil() && cases_[i]->TryLocked()) chosen = static_cast<int>(i);
  }
  if (chosen < 0) {
    if (has_default_) {
      l.unlock();
      if (on_default_) on_default_();
      return -1;
    }
    chan_internal::Waiter w;
    for (size_t i = 0; i < n; ++i) {
      if (!cases_[i]->Nil()) cases_[i]->EnqueueLocked(&w, static_cast<int>(i));
    }
    if (deadline_) {
      w.cv.wait_until(l, *deadline_, [&] { return w.fired >= 0; });
    } else {
      w.cv.wait(l, [&] { return w.fired >= 0; });
    }
    // The entries point at w on this stack, so they leave the queues before the lock is released,
    // on a timeout too.
    for (size_t i = 0; i < n; ++i) {
      if (!cases_[i]->Nil()) cases_[i]->DequeueLocked(&w);
    }
    if (w.fired < 0) {
      l.unlock();
      if (on_timeout_) on_timeout_();
      return -1;
    }
    chosen = w.fired;
    cases_[chosen]->FiredLocked(w.by_close);
  }
  // A callback may itself use a channel, and the mutex isn't recursive.
  l.unlock();
  cases_[chosen]->Run();
  return chosen;
}

}  // namespace qx::rt
