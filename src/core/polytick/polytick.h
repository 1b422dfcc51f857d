// The shared clock of the agent and named subscriptions to it.
//
// A Ticker produces base ticks, from a periodic timer aligned to the wall
// clock (New) or from a channel the caller feeds (NewManual). Tasks
// subscribe by name; each Subscriber owns a channel of capacity 1 that gets
// every base tick, or every N-th one with a phase (SetPeriod), from the
// first call of C() on. A tick still waiting when the next is due is taken
// out and counted as dropped, so a slow task always finds the newest tick
// and ticks never queue up. A subscription can ask to be cut off (its
// channel closed) when it loses too many ticks (NukeOnDroppedRate).
//
// Every task loop has one shape: Subscribe, call C() once, do one pass of
// work per tick, Unsubscribe when the channel closes. Stop() ends delivery
// and closes every channel; FinishCh() closes once the ticker is stopped
// and the last subscription has unsubscribed.
//
// Ticker and Subscriber are handles: copies refer to the same ticker or
// subscription. All operations are safe from any task; the ticker never
// waits for a subscriber. A default-constructed handle must not be used.
// A subscription stays registered, and allocated, until it unsubscribes.
#ifndef QX_CORE_POLYTICK_POLYTICK_H_
#define QX_CORE_POLYTICK_POLYTICK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/polytick/clock.h"
#include "rt/chan.h"
#include "rt/duration.h"

namespace qx::polytick {

namespace internal {
struct TickerState;
struct SubscriberState;
}  // namespace internal

class Subscriber {
 public:
  Subscriber() = default;

  // The channel of tick times. The first call starts delivery.
  rt::Chan<Time> C() const;
  const std::string& Name() const;
  // Closes the channel; the subscription stays registered.
  void Nuke() const;
  // Arms the cut-off for a dropped rate of 1 to 99 percent over the last 32
  // outcomes; any other value disarms it.
  void NukeOnDroppedRate(int64_t percent) const;
  bool NukedByDroppedRate() const;
  // One delivery every `period` base ticks (below 1: never); the first
  // comes on base tick (period - phase) from now, or on the next one when
  // the phase is negative or not below the period. A tick still waiting
  // when the period changes is taken out.
  void SetPeriod(int64_t period, int64_t phase) const;
  // Removes the subscription and closes its channel.
  void Unsubscribe() const;

 private:
  friend class Ticker;
  explicit Subscriber(std::shared_ptr<internal::SubscriberState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::SubscriberState> s_;
};

class Ticker {
 public:
  Ticker() = default;

  // Total ticks dropped over all subscriptions.
  int64_t Dropped() const;
  // Dropped ticks per registered name, and the total under "ticker".
  std::map<std::string, int64_t> DroppedDetails() const;
  // A subscription whose channel is closed from the start; the name stays
  // registered until it unsubscribes.
  Subscriber DrySubscribe(std::string_view name) const;
  // Closed once the ticker is stopped and no subscription is registered.
  rt::Chan<bool> FinishCh() const;
  bool IsSubscribed(std::string_view name) const;
  void Stop() const;
  // Closed by Stop().
  rt::Chan<bool> StopCh() const;
  bool Stopped() const;
  // Replaces a subscription of the same name (closing its channel) and
  // carries over its dropped count. After Stop() the channel comes closed.
  Subscriber Subscribe(std::string_view name) const;

 private:
  friend Ticker New(rt::Duration period, rt::Duration phase, Clock* clock);
  friend Ticker NewManual(rt::Chan<Time> feeder);
  explicit Ticker(std::shared_ptr<internal::TickerState> t) : t_(std::move(t)) {}
  Subscriber DoSubscribe(std::string_view name, bool dry) const;
  std::shared_ptr<internal::TickerState> t_;
};

// A ticker whose base ticks come every `period` (positive) at `phase` past
// a multiple of the period on the wall clock: New(1s, 1s) ticks on whole
// seconds. A negative phase starts the timer at once, without alignment.
// `clock` must outlive the ticker.
Ticker New(rt::Duration period, rt::Duration phase, Clock* clock = RealClock());

// A ticker whose base ticks are the values received from `feeder`; when the
// feeder closes, delivery ends and every subscription channel closes.
Ticker NewManual(rt::Chan<Time> feeder);

}  // namespace qx::polytick

#endif  // QX_CORE_POLYTICK_POLYTICK_H_
