// Channels: bounded, closeable FIFO queues between tasks, with the
// semantics long-running tasks are written against.
//
//   Chan<T> ch(n);        capacity n; 0 makes every send wait for a receiver
//   ch.Send(v)            blocks until buffered or taken
//   ch.TrySend(v)         never blocks; false when it would have to
//   ch.Recv()             blocks; std::nullopt once closed and drained
//   ch.TryRecv() / RecvFor(d) / RecvUntil(t)   status kValue/kClosed/kEmpty/kTimeout
//   ch.RecvSome(&vec, n)  blocks for one value, then takes up to n ready ones
//   ch.Close()            wakes every receiver; buffered values stay readable
//
// Sending on a closed channel and closing twice are panics. A default-
// constructed Chan is nil: it is never ready, so operations on it block for
// good (and a select case on it never fires). Chan is a handle: copies refer
// to the same channel and compare equal.
//
// Select (select.h) waits on several channel operations at once.
//
// All channels share one lock. The agent's tasks take turns rather than run
// in parallel, so one lock costs nothing and keeps multi-channel waits simple
// and free of lock-order problems.
#ifndef QX_RT_CHAN_H_
#define QX_RT_CHAN_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/duration.h"
#include "rt/panic.h"

namespace qx::rt {

using Clock = std::chrono::steady_clock;

enum class RecvStatus { kValue, kClosed, kEmpty, kTimeout };

template <typename T>
struct Received {
  RecvStatus status = RecvStatus::kEmpty;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::kValue; }
};

namespace chan_internal {

std::mutex& Mu();

// One blocked operation or select. The task that completes it records which
// case and whether it completed by a close, then wakes it.
struct Waiter {
  std::condition_variable cv;
  int fired = -1;
  bool by_close = false;
};

// Blocks the caller for good: an operation on a nil channel.
[[noreturn]] void BlockForever(std::unique_lock<std::mutex>& l);

}  // namespace chan_internal

template <typename T>
class Chan {
 public:
  Chan() = default;
  explicit Chan(size_t capacity) : s_(std::make_shared<State>()) { s_->cap = capacity; }

  bool IsNil() const { return s_ == nullptr; }
  size_t Cap() const { return s_ ? s_->cap : 0; }
  size_t Len() const {
    std::lock_guard<std::mutex> l(chan_internal::Mu());
    return s_ ? s_->buf.size() : 0;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(chan_internal::Mu());
    return s_ && s_->closed;
  }

  void Send(T v) const {
    if (!SendUnlessClosed(std::move(v))) RaisePanic("send on closed channel");
  }

  // Sends as Send does, but a channel that is closed, or closes while the
  // send waits, drops the value and gives false instead of the panic.
  bool SendUnlessClosed(T v) const {
    std::unique_lock<std::mutex> l(chan_internal::Mu());
    if (!s_) chan_internal::BlockForever(l);
    if (s_->closed) return false;
    if (TrySendLocked(v)) return true;
    chan_internal::Waiter w;
    s_->sendq.push_back({&w, 0, &v});
    w.cv.wait(l, [&] { return w.fired >= 0; });
    return !w.by_close;
  }

  // Sends unless that would block; false (value dropped) when it would.
  bool TrySend(T v) const {
    std::lock_guard<std::mutex> l(chan_internal::Mu());
    if (!s_) return false;
    return TrySendLocked(v);
  }

  // Sends, waiting at most until `deadline`; false when the time ran out.
  bool SendUntil(T v, Clock::time_point deadline) const {
    std::unique_lock<std::mutex> l(chan_internal::Mu());
    if (!s_) {
      chan_internal::Waiter w;
      w.cv.wait_until(l, deadline, [] { return false; });
      return false;
    }
    if (TrySendLocked(v)) return true;
    chan_internal::Waiter w;
    s_->sendq.push_back({&w, 0, &v});
    if (!w.cv.wait_until(l, deadline, [&] { return w.fired >= 0; })) {
      RemoveWaiterLocked(&w);
      return false;
    }
    if (w.by_close) RaisePanic("send on closed channel");
    return true;
  }
  bool SendFor(T v, Duration d) const { return SendUntil(std::move(v), Clock::now() + d); }

  std::optional<T> Recv() const {
    std::unique_lock<std::mutex> l(chan_internal::Mu());
    if (!s_) chan_internal::BlockForever(l);
    std::optional<T> out;
    switch (TryRecvLocked(&out)) {
      case RecvStatus::kValue:
        return out;
      case RecvStatus::kClosed:
        return std::nullopt;
      default:
        break;
    }
    chan_internal::Waiter w;
    s_->recvq.push_back({&w, 0, &out});
    w.cv.wait(l, [&] { return w.fired >= 0; });
    return out;
  }

  // Waits as Recv does, then appends to *out, in order, up to `max` (at
  // least 1) values that are ready without waiting; false, with nothing
  // appended, once closed and drained. One lock and at most one wake-up per
  // call, so a consumer of many small values does not pay a thread switch
  // for each.
  bool RecvSome(std::vector<T>* out, size_t max) const {
    std::unique_lock<std::mutex> l(chan_internal::Mu());
    if (!s_) chan_internal::BlockForever(l);
    std::optional<T> v;
    RecvStatus st = TryRecvLocked(&v);
    if (st == RecvStatus::kClosed) return false;
    if (st == RecvStatus::kEmpty) {
      chan_internal::Waiter w;
      s_->recvq.push_back({&w, 0, &v});
      w.cv.wait(l, [&] { return w.fired >= 0; });
      if (!v) return false;
    }
    out->push_back(std::move(*v));
    for (size_t n = 1; n < max; ++n) {
      v.reset();
      if (TryRecvLocked(&v) != RecvStatus::kValue) break;
      out->push_back(std::move(*v));
    }
    return true;
  }

  Received<T> TryRecv() const {
    std::lock_guard<std::mutex> l(chan_internal::Mu());
    Received<T> r;
    if (!s_) return r;
    r.status = TryRecvLocked(&r.value);
    return r;
  }

  Received<T> RecvUntil(Clock::time_point deadline) const {
    std::unique_lock<std::mutex> l(chan_internal::Mu());
    Received<T> r;
    r.status = RecvStatus::kTimeout;
    chan_internal::Waiter w;
    if (!s_) {
      w.cv.wait_until(l, deadline, [] { return false; });
      return r;
    }
    RecvStatus st = TryRecvLocked(&r.value);
    if (st != RecvStatus::kEmpty) {
      r.status = st;
      return r;
    }
    s_->recvq.push_back({&w, 0, &r.value});
    if (!w.cv.wait_until(l, deadline, [&] { return w.fired >= 0; })) {
      RemoveWaiterLocked(&w);
      return r;
    }
    r.status = w.by_close ? RecvStatus::kClosed : RecvStatus::kValue;
    return r;
  }
  Received<T> RecvFor(Duration d) const { return RecvUntil(Clock::now() + d); }

  void Close() const {
    std::lock_guard<std::mutex> l(chan_internal::Mu());
    if (!s_) RaisePanic("close of nil channel");
    if (s_->closed) RaisePanic("close of closed channel");
    s_->closed = true;
    for (auto& r : s_->recvq) Fire(r.w, r.idx, true);
    for (auto& s : s_->sendq) Fire(s.w, s.idx, true);
    s_->recvq.clear();
    s_->sendq.clear();
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  template <typename U>
  friend class SelectSendCase;
  template <typename U>
  friend class SelectRecvCase;

  struct SendEntry {
    chan_internal::Waiter* w;
    int idx;
    T* value;
  };
  struct RecvEntry {
    chan_internal::Waiter* w;
    int idx;
    std::optional<T>* slot;
  };
  struct State {
    size_t cap = 0;
    bool closed = false;
    std::deque<T> buf;
    std::deque<SendEntry> sendq;
    std::deque<RecvEntry> recvq;
  };

  static void Fire(chan_internal::Waiter* w, int idx, bool by_close) {
    if (w->fired >= 0) return;
    w->fired = idx;
    w->by_close = by_close;
    w->cv.notify_one();
  }

  // Entries of waiters already completed through another channel are
  // skipped (a select registers in every channel it waits on).
  template <typename Q>
  static void DropFired(Q& q) {
    while (!q.empty() && q.front().w->fired >= 0) q.pop_front();
  }

  bool TrySendLocked(T& v) const {
    if (s_->closed) RaisePanic("send on closed channel");
    DropFired(s_->recvq);
    if (!s_->recvq.empty()) {
      RecvEntry r = s_->recvq.front();
      s_->recvq.pop_front();
      *r.slot = std::move(v);
      Fire(r.w, r.idx, false);
      return true;
    }
    if (s_->buf.size() < s_->cap) {
      s_->buf.push_back(std::move(v));
      return true;
    }
    return false;
  }

  RecvStatus TryRecvLocked(std::optional<T>* out) const {
    DropFired(s_->sendq);
    if (!s_->buf.empty()) {
      *out = std::move(s_->buf.front());
      s_->buf.pop_front();
      if (!s_->sendq.empty()) {
        SendEntry e = s_->sendq.front();
        s_->sendq.pop_front();
        s_->buf.push_back(std::move(*e.value));
        Fire(e.w, e.idx, false);
      }
      return RecvStatus::kValue;
    }
    if (!s_->sendq.empty()) {
      SendEntry e = s_->sendq.front();
      s_->sendq.pop_front();
      *out = std::move(*e.value);
      Fire(e.w, e.idx, false);
      return RecvStatus::kValue;
    }
    return s_->closed ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  void RemoveWaiterLocked(chan_internal::Waiter* w) const {
    auto& sq = s_->sendq;
    sq.erase(std::remove_if(sq.begin(), sq.end(), [&](const SendEntry& e) { return e.w == w; }),
             sq.end());
    auto& rq = s_->recvq;
    rq.erase(std::remove_if(rq.begin(), rq.end(), [&](const RecvEntry& e) { return e.w == w; }),
             rq.end());
  }

  std::shared_ptr<State> s_;
};

// A close-once broadcast: Close() may be called any number of times; every
// current and future receive on Done() returns at once after the first.
class Signal {
 public:
  Signal() : ch_(0), closed_(std::make_shared<std::atomic<bool>>(false)) {}
  void Close() const {
    // The first caller closes; later calls do nothing.
    if (!closed_->exchange(true)) ch_.Close();
  }
  bool Closed() const { return ch_.Closed(); }
  const Chan<bool>& Done() const { return ch_; }
  void Wait() const { ch_.Recv(); }
  // True when closed within d.
  bool WaitFor(Duration d) const { return ch_.RecvFor(d).status == RecvStatus::kClosed; }

 private:
  Chan<bool> ch_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace qx::rt

#endif  // QX_RT_CHAN_H_
