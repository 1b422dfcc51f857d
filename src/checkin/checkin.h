// Per-task status reports ("check-ins") and the registry that sends them to
// the backend once a minute.
//
// Every long-running task reports under its own name, either directly with
// Update or through a State handle made by Start/StartWithTimeout. A handle
// may run a watchdog that stores "Timeout" when the task stays silent for
// its time-out, and it may notify one listener of every change (the feature
// mirror uses that). The registry keeps the latest status of every task
// forever and sends the whole table with the agent's pid, version, start
// time and build id.
//
// Lock order: a handle's mutex first, then the registry mutex. The listener
// runs with the handle's mutex held and must not call back into the handle.
// No lock is held across a network call.
#ifndef QX_CHECKIN_CHECKIN_H_
#define QX_CHECKIN_CHECKIN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api_client/records.h"
#include "core/ts/ts.h"
#include "rt/chan.h"
#include "rt/duration.h"

namespace qx::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// What the registry needs of the backend: the check-in call and event
// creation. The API client's services implement it.
class Backend {
 public:
  virtual ~Backend() = default;
  // POST /hosts/<host>/agents/<agent>/checkin. On success the HTTP status
  // code and status text ("200 OK"); *no_response when none arrived.
  struct Reply {
    bool no_response = true;
    int status_code = 0;
    std::string status;
  };
  virtual rt::Error CheckIn(uint64_t host, std::string_view agent,
                            const api_client::AgentStatus& status, Reply* reply) = 0;
  virtual rt::Error CreateEvent(const api_client::Event& event) = 0;
};

// Records the agent's identity (pid, version, now as start time, the build
// id after the build text's last blank) and the backend for Send.
void Setup(std::string_view agent_name, std::string_view version, std::string_view build,
           std::shared_ptr<Backend> backend);

// Stores `status` with `event` for `task` and returns the status stored:
// "Exited" becomes "ExitedOK" after nothing, "OK", "Started" or "ExitedOK",
// "ExitedWarn" after "Warn" or "ExitedWarn", and stays "Exited" otherwise.
std::string Update(std::string_view task, std::string_view status, std::string_view event);

// Sends the whole table now and logs the outcome; never retries.
void Send(uint64_t host);

// Sends on the first tick, then once a minute at this host's own second;
// returns when `ticks` closes.
void SendLoop(uint64_t host, const rt::Chan<ts::TimePoint>& ticks);

void SendStartupEvent(Backend& backend, uint64_t host, std::string_view agent_name,
                      std::string_view version);
void SendShutdownEvent(Backend& backend, uint64_t host, std::string_view message);

// A task's status handle. Changes after Exit are a programming error (panic
// "checkin <status> for exited <name>").
class State {
 public:
  using Listener = std::function<void(const std::string& status)>;

  void Ok();
  void Warn(std::string_view event);
  void Error(std::string_view event);
  void Unfinished(std::string_view event);
  void CondOk(bool ok);
  // Records "Exited" (stored as ExitedOK/ExitedWarn/Exited by the rule above).
  void Exit();
  // For a task ended by a panic: records "Error", then "Exited". The caller
  // lets the panic go on (see ExitGuard).
  void ExitOnPanic();
  std::string Get() const;
  const std::string& Name() const { return name_; }
  void Subscribe(Listener listener);

  // Use Start/StartWithTimeout.
  State(std::string name, rt::Duration timeout);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

 private:
  friend std::shared_ptr<State> StartWithTimeout(std::string_view, rt::Duration);
  void Change(std::string_view status, std::string_view event);
  void Watchdog();

  const std::string name_;
  const rt::Duration timeout_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point last_ts_{};
  Listener cb_;
  bool exited_ = false;
  rt::Signal stop_;  // ends the watchdog early when the handle exits
};

std::shared_ptr<State> StartWithTimeout(std::string_view task, rt::Duration timeout);
std::shared_ptr<State> Start(std::string_view task);

// Calls Exit when the scope ends normally and ExitOnPanic when it is left by
// an exception, which then continues to the runner.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> s)
      : s_(std::move(s)), uncaught_(std::uncaught_exceptions()) {}
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> s_;
  int uncaught_;
};

namespace testing {
// Forgets every task and the agent identity.
void Reset();
// The stored status, event and second of `task` ("" when unknown).
api_client::AgentTaskStatus Entry(std::string_view task);
}  // namespace testing

}  // namespace qx::checkin

#endif  // QX_CHECKIN_CHECKIN_H_
