#include "core/polytick/polytick.h"
#include "core/polytick/state.h"
#include "rt/task.h"

namespace qx::polytick {
namespace {

using internal::SubscriberState;
using internal::TickerState;

// A periodic timer on `clock`: sends the wall-clock time every `period`
// after `start` until `stop` closes. Like any timer channel it holds one
// tick; when the base loop falls behind, missed ticks are skipped rather
// than sent in a burst.
void RunTimer(Clock* clock, rt::Duration period, rt::Clock::time_point start, rt::Chan<Time> out,
              rt::Chan<bool> stop) {
  for (int64_t n = 1;; ++n) {
    const int64_t behind = (clock->Monotonic() - start) / period;
    if (behind >= n) n = behind + 1;
    if (!clock->SleepUntil(start + n * period, stop)) return;
    out.TrySend(clock->Now());
  }
}

std::shared_ptr<TickerState> NewState() { return std::make_shared<TickerState>(); }

}  // namespace

Ticker New(rt::Duration period, rt::Duration phase, Clock* clock) {
  if (period <= rt::Duration(0)) rt::RaisePanic("polytick: non-positive period");
  std::shared_ptr<TickerState> t = NewState();
  rt::Go("polytick", [t, period, phase, clock] {
    const rt::Chan<bool> stop = t->stop.Done();
    // A stop during the alignment wait ends it early, so shutdown never
    // waits out a period.
    if (phase >= rt::Duration(0)) {
      const rt::Duration delay = AlignmentDelay(clock->Now(), period, phase);
      if (delay > rt::Duration(0)) clock->SleepUntil(clock->Monotonic() + delay, stop);
    }
    const rt::Clock::time_point start = clock->Monotonic();
    rt::Chan<Time> base(1);
    {
      std::lock_guard<std::mutex> l(t->mux);
      if (t->stopped) {
        t->loop_ended = true;
        t->CloseAllLocked();
        return;
      }
    }
    rt::Go("polytick timer",
           [clock, period, start, base, stop] { RunTimer(clock, period, start, base, stop); });
    internal::RunBaseLoop(t, base);
  });
  return Ticker(std::move(t));
}

Ticker NewManual(rt::Chan<Time> feeder) {
  std::shared_ptr<TickerState> t = NewState();
  rt::Go("polytick", [t, feeder] { internal::RunBaseLoop(t, feeder); });
  return Ticker(std::move(t));
}

int64_t Ticker::Dropped() const {
  std::lock_guard<std::mutex> l(t_->mux);
  return t_->dropped;
}

std::map<std::string, int64_t> Ticker::DroppedDetails() const {
  std::lock_guard<std::mutex> l(t_->mux);
  std::map<std::string, int64_t> out;
  for (const auto& [name, s] : t_->subscribers) out[name] = s->dropped;
  out["ticker"] = t_->dropped;  // last: wins over a subscription named so
  return out;
}

Subscriber Ticker::Subscribe(std::string_view name) const { return DoSubscribe(name, false); }

Subscriber Ticker::DrySubscribe(std::string_view name) const { return DoSubscribe(name, true); }

Subscriber Ticker::DoSubscribe(std::string_view name, bool dry) const {
  std::lock_guard<std::mutex> l(t_->mux);
  auto s = std::make_shared<SubscriberState>(t_, std::string(name));
  auto it = t_->subscribers.find(s->name);
  if (it != t_->subscribers.end()) {
    SubscriberState& old = *it->second;
    s->dropped = old.dropped;
    if (!old.ch_closed) {
      old.CloseLocked();
      old.unsubscribed = true;
    }
  }
  if (dry || t_->stopped || t_->loop_ended) s->CloseLocked();
  t_->subscribers[s->name] = s;
  return Subscriber(std::move(s));
}

rt::Chan<bool> Ticker::FinishCh() const { return t_->finish.Done(); }

bool Ticker::IsSubscribed(std::string_view name) const {
  std::lock_guard<std::mutex> l(t_->mux);
  return t_->subscribers.find(std::string(name)) != t_->subscribers.end();
}

void Ticker::Stop() const {
  std::lock_guard<std::mutex> l(t_->mux);
  if (t_->stopped) return;
  t_->stopped = true;
  // Closing the stop channel also ends the timer and the base loop.
  t_->stop.Close();
  t_->FinishIfDoneLocked();
}

rt::Chan<bool> Ticker::StopCh() const { return t_->stop.Done(); }

bool Ticker::Stopped() const {
  std::lock_guard<std::mutex> l(t_->mux);
  return t_->stopped;
}

}  // namespace qx::polytick
