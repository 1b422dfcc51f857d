// Timed actions: collectors time their slow operations (a statistics query,
// a size scan, SHOW ALL) and report runs that take too long.
//
// A timer started with an action's name is ended with Done. A finished run
// above its expected maximum is logged and sent as an event; a stale watch
// (60 s by default) reports an action that is still running, so a hung
// query shows up before it ends. Timers of an EWMA context judge the moving
// average of their runs instead of the single run, so occasional slow runs
// pass and a trend is reported. Events go straight from the finishing task
// (or the watch) to the backend; failures are only logged.
#ifndef QX_ACTION_ACTION_H_
#define QX_ACTION_ACTION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api_client/records.h"
#include "ewma/ewma.h"
#include "rt/chan.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::action {

// Where timers send their events; the API client's events service
// implements it.
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual rt::Error Create(const api_client::Event& event) = 0;
};

struct TimerOptions {
  rt::Duration MaxExpected{0};  // 0: no limit
  std::string LevelDone;        // empty: "warn"
  std::function<std::string(rt::Duration)> MsgDone;
  std::string EvtTypeDone;  // empty: "Stale Action"
  rt::Duration Stale{0};    // non-zero arms the stale watch
  std::string LevelStale;   // empty: "warn"
  std::function<std::string(rt::Duration)> MsgStale;
  bool LogCompletion = false;
};

// The package's process-wide settings, given once at start-up: the event
// sink (null: events vanish, lines are still written), the host id and the
// default options (a 60 s stale watch).
void Configure(std::shared_ptr<EventClient> client, uint64_t host, TimerOptions defaults);

class Timer {
 public:
  // Ends the timer and returns the run's duration; judges the run (or the
  // average) the first time only.
  rt::Duration Done();
  // True once Done judged the run (or the average) too slow.
  bool Exceeded() const { return exceeded_; }

  Timer(std::shared_ptr<EventClient> client, uint64_t host, std::string name,
        const TimerOptions& opts, std::shared_ptr<ewma::MovingAverage> avg);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  struct Watch;
  const std::string name_;
  uint64_t host_;
  rt::Duration max_expected_;
  std::string event_type_;
  std::string level_done_;
  std::function<std::string(rt::Duration)> msg_done_;
  std::shared_ptr<EventClient> client_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point done_{};
  bool finished_ = false;
  bool exceeded_ = false;
  std::shared_ptr<ewma::MovingAverage> avg_;
  bool log_completion_;
  std::shared_ptr<Watch> watch_;
};

// A timer with the default options, `max_expected` and `stale` replacing
// them when above zero.
std::unique_ptr<Timer> Start(std::string_view name, rt::Duration max_expected, rt::Duration stale);
std::unique_ptr<Timer> NewTimer(std::shared_ptr<EventClient> client, uint64_t host,
                                std::string_view name, const TimerOptions& opts);

// Options plus one shared moving average (decay 2/31) that every timer
// started from the context feeds. Timers of one context finish on one task.
struct EWMAContext {
  TimerOptions Opts;
  std::shared_ptr<ewma::MovingAverage> avg;
  std::unique_ptr<Timer> Start(std::string_view name) const;
};
EWMAContext NewDefaultEWMAContext();

// Sends one event of the package's kind; exposed for the stale watch and tests.
void SendEvent(EventClient* client, uint64_t host, std::string_view type, std::string_view level,
               std::string_view message);

}  // namespace qx::action

#endif  // QX_ACTION_ACTION_H_
