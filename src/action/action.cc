/*
 * Times named actions and reports slow ones from two places: a background watch while the action
 * still runs, and Done once it ends. Start copies the process-wide settings under their mutex and
 * builds a Timer, whose constructor launches the watch only if a stale limit is set. Timer and
 * watch share one Watch record, through which Done either silences the watch or learns that it has
 * already reported. Configure has to run before a timer is started, because each timer keeps the
 * client and options it was built with.
 */
#include "action/action.h"

#include <mutex>

#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "rt/fmt.h"
#include "rt/select.h"
#include "rt/task.h"

namespace qx::action {

namespace {

struct Settings {
  std::mutex mu;
  std::shared_ptr<EventClient> client;
  uint64_t host = 0;
  TimerOptions defaults;
};

// The object is never deleted, so its mutex and client stay usable even while other statics are
// being destroyed.
Settings& S() {
  static Settings* s = new Settings;  // process-wide, set once at start-up
  return *s;
}

// Any level other than the three named here, an empty one included, ends up in the debug log.
void LogAtLevel(std::string_view level, const std::string& text) {
  if (level == "crit") {
    log::Write(log::LogLevel::kError, text);
  } else if (level == "warn") {
    log::Warn(text);
  } else if (level == "info") {
    log::Print(text);
  } else {
    log::Debug(text);
  }
}

}  // namespace

// The stale watch: fires once unless Done cancels it first.
// The stale watch and Done meet here: whichever takes the mutex first wins.
struct Timer::Watch {
  rt::Signal cancel;  // wakes the watch early
  std::mutex mu;
  // Both flags are guarded by mu. The signal alone cannot settle a tie, since the deadline may
  // pass just as Done closes it.
  bool cancelled = false;
  bool fired = false;
};

void Configure(std::shared_ptr<EventClient> client, uint64_t host, TimerOptions defaults) {
  Settings& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  s.client = std::move(client);
  s.host = host;
  s.defaults = std::move(defaults);
}

// Create runs on the calling thread, so a slow client holds up Done or the watch.
void SendEvent(EventClient* client, uint64_t host, std::string_view type, std::string_view level,
               std::string_view message) {
  if (client == nullptr) return;
  api_client::Event e;
  e.Start = ts::Now();
  e.UUID = uuid::Rand();
  e.Host = host;
  e.Type = std::string(type);
  e.Level = std::string(level);
  e.Message = std::string(message);
  if (rt::Error err = client->Create(e))
    log::Warnf("failed to send '%s' event (%s): %s", type, message, err);
}

Timer::Timer(std::shared_ptr<EventClient> client, uint64_t host, std::string name,
             const TimerOptions& opts, std::shared_ptr<ewma::MovingAverage> avg)
    : name_(std::move(name)),
      host_(host),
      max_expected_(opts.MaxExpected),
      event_type_(opts.EvtTypeDone.empty() ? "Stale Action" : opts.EvtTypeDone),
      level_done_(opts.LevelDone.empty() ? "warn" : opts.LevelDone),
      msg_done_(opts.MsgDone),
      client_(std::move(client)),
      start_(std::chrono::steady_clock::now()),
      avg_(std::move(avg)),
      log_completion_(opts.LogCompletion) {
  if (!msg_done_) {
    msg_done_ = [name = name_](rt::Duration d) {
      return rt::Sprintf("Action \"%s\" completed after %s", name, d);
    };
  }
  // Without a stale limit watch_ stays null, which Done and the destructor check for.
  if (opts.Stale.count() == 0) return;
  watch_ = std::make_shared<Watch>();
  const std::string level = opts.LevelStale.empty() ? "warn" : opts.LevelStale;
  auto msg_stale = opts.MsgStale;
  if (!msg_stale) {
    msg_stale = [name = name_](rt::Duration d) {
      return rt::Sprintf("Action \"%s\" stale after %s", name, d);
    };
  }
  auto deadline = start_ + opts.Stale;
  // The task captures copies and the shared Watch, never the Timer itself, so it may outlive the
  // Timer.
  rt::Go("staleWatch", [w = watch_, deadline, level, msg_stale, name = name_, type = event_type_,
                        client = client_, host, start = start_] {
    bool cancelled = false;
    rt::Select()
        .Recv(w->cancel.Done(), [&](std::optional<bool>) { cancelled = true; })
        .Until(deadline)
        .Wait();
    if (cancelled) return;
    {
      std::lock_guard<std::mutex> l(w->mu);
      if (w->cancelled) return;
      w->fired = true;
    }
    auto elapsed =
        std::chrono::duration_cast<rt::Duration>(std::chrono::steady_clock::now() - start);
    std::string message = msg_stale(elapsed);
    LogAtLevel(level, name + ": " + message);
    SendEvent(client.get(), host, type, level, message);
  });
}

Timer::~Timer() {
  if (watch_) watch_->cancel.Close();
}

rt::Duration Timer::Done() {
  // A repeated call returns the first duration again and adds no second sample to the average.
  if (finished_) return std::chrono::duration_cast<rt::Duration>(done_ - start_);
  finished_ = true;
  done_ = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::duration_cast<rt::Duration>(done_ - start_);
  bool stale_fired = false;
  if (watch_) {
    {
      std::lock_guard<std::mutex> l(watch_->mu);
      watch_->cancelled = true;
      stale_fired = watch_->fired;
    }
    watch_->cancel.Close();
  }
  std::string message = msg_done_(elapsed);
  rt::Duration judged = elapsed;
  if (avg_) {
    avg_->Add(static_cast<double>(elapsed.count()));
    // Only the verdict and message use the average. With a 2 s limit, a 5 s run that leaves the
    // average at 1 s passes, yet Done still returns 5 s.
    judged = rt::Duration(static_cast<int64_t>(avg_->Value()));
    message = msg_done_(judged);
  }
  // A fired watch counts even without a maximum: with limit 0 and stale 60 s, a 70 s run is
  // exceeded.
  exceeded_ = (max_expected_.count() > 0 && judged > max_expected_) || stale_fired;
  if (exceeded_) {
    LogAtLevel(level_done_, event_type_ + ": " + message);
    SendEvent(client_.get(), host_, event_type_, level_done_, message);
  } else if (log_completion_) {
    log::Debug(event_type_ + ": " + message);
  }
  return elapsed;
}

std::unique_ptr<Timer> NewTimer(std::shared_ptr<EventClient> client, uint64_t host,
                                std::string_view name, const TimerOptions& opts) {
  return std::make_unique<Timer>(std::move(client), host, std::string(name), opts, nullptr);
}

std::unique_ptr<Timer> Start(std::string_view name, rt::Duration max_expected, rt::Duration stale) {
  Settings& s = S();
  TimerOptions opts;
  std::shared_ptr<EventClient> client;
  uint64_t host;
  {
    std::lock_guard<std::mutex> l(s.mu);
    opts = s.defaults;
    client = s.client;
    host = s.host;
  }
  // Zero or a negative value keeps the configured default, so a caller cannot switch a default off
  // here.
  if (max_expected.count() > 0) opts.MaxExpected = max_expected;
  if (stale.count() > 0) opts.Stale = stale;
  return NewTimer(std::move(client), host, name, opts);
}

EWMAContext NewDefaultEWMAContext() {
  EWMAContext c;
  c.avg = ewma::NewMovingAverage();
  return c;
}

std::unique_ptr<Timer> EWMAContext::Start(std::string_view name) const {
  Settings& s = S();
  std::shared_ptr<EventClient> client;
  uint64_t host;
  {
    std::lock_guard<std::mutex> l(s.mu);
    client = s.client;
    host = s.host;
  }
  // The context's own Opts apply, not the configured defaults, so a fresh context has no limit and
  // no watch until its Opts are set.
  return std::make_unique<Timer>(std::move(client), host, std::string(name), Opts, avg);
}

}  // namespace qx::action
