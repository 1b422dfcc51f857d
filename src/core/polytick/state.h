// Internal records of a ticker and its subscriptions, shared by the
// ticker's operations, the subscriber's operations and the base loop.
// One mutex per ticker guards all of it; every channel operation made
// under it is non-blocking.
#ifndef QX_CORE_POLYTICK_STATE_H_
#define QX_CORE_POLYTICK_STATE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/polytick/clock.h"
#include "rt/chan.h"

namespace qx::polytick::internal {

// The last 32 delivery outcomes, one bit each, newest in bit 0 (1 means
// delivered into an empty channel).
struct SuccessWindow {
  uint32_t val = 0;
  uint32_t samples = 0;  // outcomes recorded, up to 31

  // Records an outcome; true when the window now holds 32 outcomes.
  bool Add(bool success);
  int64_t PercentSuccess() const;
};

struct SubscriberState;

struct TickerState {
  std::mutex mux;
  std::unordered_map<std::string, std::shared_ptr<SubscriberState>> subscribers;
  rt::Signal stop;
  rt::Signal finish;
  bool stopped = false;
  // The base loop has ended (stopped, or the feeder closed): nothing would
  // ever close a channel handed out from now on.
  bool loop_ended = false;
  int64_t dropped = 0;

  // One base tick to every subscription.
  void DeliverLocked(Time t);
  void CloseAllLocked();
  void FinishIfDoneLocked();
};

struct SubscriberState {
  SubscriberState(std::shared_ptr<TickerState> o, std::string n)
      : owner(std::move(o)), name(std::move(n)) {}

  rt::Chan<Time> ch{1};
  const std::shared_ptr<TickerState> owner;
  const std::string name;
  bool started = false;
  bool ch_closed = false;
  bool unsubscribed = false;
  bool nuked_by_lost_ticks = false;
  bool last_tick_lost = false;
  int64_t dropped = 0;
  int64_t period = 1;         // base ticks between deliveries; 0 never
  int64_t ticks_to_skip = 0;  // before the next delivery; -1 never
  int64_t min_success_pct = 0;
  std::optional<SuccessWindow> success_pct;  // while the cut-off is armed

  void CloseLocked();
};

// Runs until `base` closes or the ticker stops, then closes every
// subscription channel.
void RunBaseLoop(const std::shared_ptr<TickerState>& t, const rt::Chan<Time>& base);

}  // namespace qx::polytick::internal

#endif  // QX_CORE_POLYTICK_STATE_H_
