/*
 * Lets the holder of a subscription start, retune and end it. Everything but the name is read and
 * changed under the owning ticker's mutex, which also guards that ticker's map of subscriptions.
 * Ticks count for a subscription only once its channel has been asked for. Nuking closes the
 * channel but keeps the map entry; unsubscribing also removes the entry and may let a stopped
 * ticker finish.
 */
#include "core/polytick/polytick.h"
#include "core/polytick/state.h"

namespace qx::polytick {

rt::Chan<Time> Subscriber::C() const {
  std::lock_guard<std::mutex> l(s_->owner->mux);
  s_->started = true;
  return s_->ch;
}

const std::string& Subscriber::Name() const { return s_->name; }

void Subscriber::Nuke() const {
  std::lock_guard<std::mutex> l(s_->owner->mux);
  s_->CloseLocked();
}

void Subscriber::NukeOnDroppedRate(int64_t percent) const {
  std::lock_guard<std::mutex> l(s_->owner->mux);
  if (percent >= 1 && percent <= 99) {
    // An allowed loss of 10 percent becomes a floor of 90 percent success, and the new window
    // forgets earlier outcomes.
    s_->min_success_pct = 100 - percent;
    s_->success_pct.emplace();
  } else {
    s_->min_success_pct = 0;
    s_->success_pct.reset();
  }
  s_->last_tick_lost = false;
}

bool Subscriber::NukedByDroppedRate() const {
  std::lock_guard<std::mutex> l(s_->owner->mux);
  return s_->nuked_by_lost_ticks;
}

void Subscriber::SetPeriod(int64_t period, int64_t phase) const {
  std::lock_guard<std::mutex> l(s_->owner->mux);
  internal::SubscriberState& s = *s_;
  bool changed = false;
  if (period >= 1) {
    if (period != s.period) {
      s.period = period;
      changed = true;
    }
    // Period 5 with phase 2 skips 5 - 2 - 1 = 2 ticks and delivers the third; an out-of-range
    // phase delivers the next tick.
    s.ticks_to_skip = (phase < 0 || phase >= period) ? 0 : period - phase - 1;
  } else {
    s.period = 0;
    s.ticks_to_skip = -1;
    changed = true;
  }
  // A tick handed out under the old period is withdrawn; it already counted
  // as one base tick of the new countdown.
  if (changed && s.started && !s.ch_closed && s.ch.TryRecv().ok() && s.ticks_to_skip > 0) {
    --s.ticks_to_skip;
  }
}

void Subscriber::Unsubscribe() const {
  internal::TickerState& t = *s_->owner;
  std::lock_guard<std::mutex> l(t.mux);
  if (!s_->unsubscribed) {
    s_->unsubscribed = true;
    // Only our own entry: a same-name replacement keeps its registration.
    auto it = t.subscribers.find(s_->name);
    if (it != t.subscribers.end() && it->second == s_) t.subscribers.erase(it);
  }
  s_->CloseLocked();
  t.FinishIfDoneLocked();
}

}  // namespace qx::polytick
