/*
 * Moves base ticks to subscribers: the loop waits for a tick or the stop signal, then delivers
 * under the ticker's mutex, which the Locked methods expect to be held. When ticks end it closes
 * the channels but leaves the subscriptions registered, so finish still waits for them to leave
 * the map.
 */
#include <bit>

#include "core/polytick/state.h"
#include "rt/select.h"

namespace qx::polytick::internal {

bool SuccessWindow::Add(bool success) {
  // Read before counting, so the 32nd outcome is the first to report a full window.
  const bool full = samples >= 31;
  val = (val << 1) | (success ? 1u : 0u);
  if (samples < 31) ++samples;
  return full;
}

int64_t SuccessWindow::PercentSuccess() const { return int64_t{std::popcount(val)} * 100 / 32; }

void SubscriberState::CloseLocked() {
  if (ch_closed) return;
  ch_closed = true;
  ch.Close();
}

void TickerState::CloseAllLocked() {
  for (auto& [name, s] : subscribers) s->CloseLocked();
}

void TickerState::FinishIfDoneLocked() {
  if (stopped && subscribers.empty()) finish.Close();
}

void TickerState::DeliverLocked(Time t) {
  for (auto& [name, s] : subscribers) {
    if (!s->started || s->ch_closed) continue;
    if (s->ticks_to_skip != 0) {
      --s->ticks_to_skip;
      continue;
    }
    // A period of 3 skips two base ticks, then delivers on the third.
    s->ticks_to_skip = s->period - 1;
    // Taking the old tick out also frees the only slot for the send below.
    if (s->ch.TryRecv().ok()) {
      // The reader is still busy with an older tick: replace it.
      ++s->dropped;
      ++dropped;
      // A run of consecutive losses counts once in the window.
      if (s->success_pct && !s->last_tick_lost) {
        s->last_tick_lost = true;
        const bool full = s->success_pct->Add(false);
        if (full && s->success_pct->PercentSuccess() < s->min_success_pct) {
          s->nuked_by_lost_ticks = true;
          s->CloseLocked();
          continue;
        }
      }
    } else if (s->success_pct) {
      s->last_tick_lost = false;
      s->success_pct->Add(true);
    }
    s->ch.TrySend(t);
  }
}

void RunBaseLoop(const std::shared_ptr<TickerState>& t, const rt::Chan<Time>& base) {
  const rt::Chan<bool> stop = t->stop.Done();
  for (;;) {
    std::optional<Time> tick;
    rt::Select()
        .Recv(base, [&](std::optional<Time> v) { tick = v; })
        .Recv(stop, [](std::optional<bool>) {})
        .Wait();
    // A stop and a closed feeder both leave the tick empty.
    if (!tick) break;
    std::lock_guard<std::mutex> l(t->mux);
    t->DeliverLocked(*tick);
  }
  std::lock_guard<std::mutex> l(t->mux);
  t->loop_ended = true;
  t->CloseAllLocked();
}

}  // namespace qx::polytick::internal
