// Waiting on several channel operations at once.
//
//   int fired = rt::Select()
//       .Recv(ticks, [&](std::optional<Tick> t) { ... })   // nullopt: closed
//       .Send(out, sample, [&] { ... })
//       .After(5s, [&] { ... })                            // or .Default(...)
//       .Wait();
//
// Wait() completes exactly one ready operation (chosen at random among the
// ready ones, so no case starves), runs its callback after every channel
// lock is released, and returns the case's index in the order added; it
// returns -1 for the default or the time-out. Without a default or a
// deadline it blocks until some case is ready; cases on nil channels never
// are. A send case on a closed channel panics, as a plain send would.
#ifndef QX_RT_SELECT_H_
#define QX_RT_SELECT_H_

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rt/chan.h"

namespace qx::rt {

class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual bool Nil() const = 0;
  virtual bool TryLocked() = 0;
  virtual void EnqueueLocked(chan_internal::Waiter* w, int idx) = 0;
  virtual void DequeueLocked(chan_internal::Waiter* w) = 0;
  virtual void FiredLocked(bool by_close) = 0;
  virtual void Run() = 0;
};

template <typename T>
class SelectRecvCase final : public SelectCase {
 public:
  SelectRecvCase(Chan<T> ch, std::function<void(std::optional<T>)> fn)
      : ch_(std::move(ch)), fn_(std::move(fn)) {}
  bool Nil() const override { return ch_.IsNil(); }
  bool TryLocked() override { return ch_.TryRecvLocked(&slot_) != RecvStatus::kEmpty; }
  void EnqueueLocked(chan_internal::Waiter* w, int idx) override {
    ch_.s_->recvq.push_back({w, idx, &slot_});
  }
  void DequeueLocked(chan_internal::Waiter* w) override { ch_.RemoveWaiterLocked(w); }
  void FiredLocked(bool) override {}
  void Run() override {
    if (fn_) fn_(std::move(slot_));
  }

 private:
  Chan<T> ch_;
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> slot_;
};

template <typename T>
class SelectSendCase final : public SelectCase {
 public:
  SelectSendCase(Chan<T> ch, T v, std::function<void()> fn)
      : ch_(std::move(ch)), value_(std::move(v)), fn_(std::move(fn)) {}
  bool Nil() const override { return ch_.IsNil(); }
  bool TryLocked() override { return ch_.TrySendLocked(value_); }
  void EnqueueLocked(chan_internal::Waiter* w, int idx) override {
    ch_.s_->sendq.push_back({w, idx, &value_});
  }
  void DequeueLocked(chan_internal::Waiter* w) override { ch_.RemoveWaiterLocked(w); }
  void FiredLocked(bool by_close) override {
    if (by_close) RaisePanic("send on closed channel");
  }
  void Run() override {
    if (fn_) fn_();
  }

 private:
  Chan<T> ch_;
  T value_;
  std::function<void()> fn_;
};

class Select {
 public:
  template <typename T, typename F>
  Select& Recv(const Chan<T>& ch, F&& fn) {
    cases_.push_back(std::make_unique<SelectRecvCase<T>>(
        ch, std::function<void(std::optional<T>)>(std::forward<F>(fn))));
    return *this;
  }
  template <typename T>
  Select& Recv(const Chan<T>& ch) {
    cases_.push_back(std::make_unique<SelectRecvCase<T>>(ch, nullptr));
    return *this;
  }
  template <typename T, typename V, typename F>
  Select& Send(const Chan<T>& ch, V&& value, F&& fn) {
    cases_.push_back(std::make_unique<SelectSendCase<T>>(
        ch, T(std::forward<V>(value)), std::function<void()>(std::forward<F>(fn))));
    return *this;
  }
  template <typename T, typename V>
  Select& Send(const Chan<T>& ch, V&& value) {
    cases_.push_back(std::make_unique<SelectSendCase<T>>(ch, T(std::forward<V>(value)), nullptr));
    return *this;
  }
  Select& Default(std::function<void()> fn = nullptr) {
    has_default_ = true;
    on_default_ = std::move(fn);
    return *this;
  }
  Select& Until(Clock::time_point deadline, std::function<void()> fn = nullptr) {
    deadline_ = deadline;
    on_timeout_ = std::move(fn);
    return *this;
  }
  Select& After(Duration d, std::function<void()> fn = nullptr) {
    return Until(Clock::now() + d, std::move(fn));
  }

  int Wait();

 private:
  std::vector<std::unique_ptr<SelectCase>> cases_;
  bool has_default_ = false;
  std::function<void()> on_default_;
  std::optional<Clock::time_point> deadline_;
  std::function<void()> on_timeout_;
};

}  // namespace qx::rt

#endif  // QX_RT_SELECT_H_
