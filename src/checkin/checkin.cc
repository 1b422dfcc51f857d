/*
 * Keeps the latest status of each named task in one process-wide registry and reports it to the
 * backend. Tasks write through a State handle, whose Change calls Update; Send copies the registry
 * and passes it on, and SendLoop repeats that on ticks. A handle started with a timeout also has a
 * Watchdog task that marks it as timed out when reports stop. Setup must come before the first
 * Send, which otherwise does nothing. Locks are taken in one order, the handle's mutex and then
 * the registry's.
 */
#include "checkin/checkin.h"

#include <time.h>
#include <unistd.h>

#include <map>

#include "core/uuid/uuid.h"
#include "log/log.h"
#include "rt/fmt.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace qx::checkin {

namespace {

// `mu` guards all the other fields. std::less<> lets `tasks` be searched with a string_view
// without building a string.
struct Registry {
  std::mutex mu;
  std::map<std::string, api_client::AgentTaskStatus, std::less<>> tasks;
  api_client::AgentStatus agent;
  std::string agent_name;
  std::shared_ptr<Backend> backend;
};

Registry& R() {
  static Registry* r = new Registry;  // process-wide; tasks use it until exit
  return *r;
}

// The exit status keeps a trace of how the task was doing: after kOK it becomes kExitedOK, after
// kWarn kExitedWarn, and after an error or timeout plain kExited. An exit status maps to itself,
// so a repeated exit changes nothing.
std::string StoredExitStatus(std::string_view previous) {
  if (previous.empty() || previous == kOK || previous == kStarted || previous == kExitedOK) {
    return std::string(kExitedOK);
  }
  if (previous == kWarn || previous == kExitedWarn) return std::string(kExitedWarn);
  return std::string(kExited);
}

// "2026-12-18 20:31:07 +0000 UTC", the form the agent's other lines use for times.
std::string WallClock(ts::Ts t) {
  // Going through uint32_t keeps seconds above 2^31 positive.
  time_t secs = static_cast<time_t>(static_cast<uint32_t>(t));
  struct tm tm;
  ::localtime_r(&secs, &tm);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

api_client::Event NewAgentEvent(uint64_t host, std::string type, std::string message) {
  api_client::Event e;
  e.Start = ts::Now();
  e.UUID = uuid::Rand();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

void Setup(std::string_view agent_name, std::string_view version, std::string_view build,
           std::shared_ptr<Backend> backend) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  // Only the agent's own data starts afresh; task entries stored before Setup stay and go out with
  // the next Send.
  r.agent = api_client::AgentStatus{};
  r.agent.Pid = ::getpid();
  r.agent.Version = std::string(version);
  r.agent.Started = ts::Now();
  r.agent.Ts = r.agent.Started;
  // The build text is "<description> <sha>"; a text with no blank, or whose
  // only blank comes first, carries no sha.
  size_t blank = build.rfind(' ');
  r.agent.Sha =
      (blank == std::string_view::npos || blank == 0) ? "" : std::string(build.substr(blank + 1));
  r.agent_name = std::string(agent_name);
  r.backend = std::move(backend);
}

std::string Update(std::string_view task, std::string_view status, std::string_view event) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.tasks.find(task);
  std::string stored(status);
  // Has to look at the old entry before it is overwritten below. A task without an entry counts as
  // having an empty status and so exits as kExitedOK.
  if (status == kExited)
    stored = StoredExitStatus(it == r.tasks.end() ? "" : std::string_view(it->second.Status));
  api_client::AgentTaskStatus entry;
  entry.Name = std::string(task);
  entry.Status = stored;
  entry.Event = std::string(event);
  entry.Ts = ts::Now();
  if (it == r.tasks.end()) {
    r.tasks.emplace(std::string(task), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
  // Returned because it can differ from the status passed in; State hands this value to its
  // listener.
  return stored;
}

void Send(uint64_t host) {
  Registry& r = R();
  api_client::AgentStatus copy;
  std::string name;
  std::shared_ptr<Backend> backend;
  {
    // The lock covers only the copying. Holding it during the backend call would make each Update
    // in the process wait for the network.
    std::lock_guard<std::mutex> l(r.mu);
    r.agent.Ts = ts::Now();
    copy = r.agent;
    copy.Tasks.clear();
    // Map order, so tasks are listed by name.
    for (const auto& [_, t] : r.tasks) copy.Tasks.push_back(t);
    name = r.agent_name;
    backend = r.backend;
  }
  if (!backend) return;
  Backend::Reply reply;
  rt::Error err = backend->CheckIn(host, name, copy, &reply);
  if (err) {
    log::Warnln("checkin failed:", err);
  } else if (reply.no_response || reply.status_code == 200) {
    log::Println("checkin OK");
  } else {
    log::Println("checkin failed with http status", reply.status_code, reply.status);
  }
}

void SendLoop(uint64_t host, const rt::Chan<ts::TimePoint>& ticks) {
  ts::Ts next = 0;
  while (auto tick = ticks.Recv()) {
    ts::Ts t = ts::FromTime(*tick);
    // `next` is 0 until the first send, so the first tick is sent at once. Later ticks are dropped
    // until one reaches `next`.
    if (next != 0 && t < next) continue;
    Send(host);
    ts::Ts minute = ts::Now().Ceil(60);
    next = minute.RandomlyWithin(60, static_cast<uint32_t>(host));
    log::Debugln("\tCheckin done! Go again at", WallClock(next));
  }
}

void SendStartupEvent(Backend& backend, uint64_t host, std::string_view agent_name,
                      std::string_view version) {
  api_client::Event e = NewAgentEvent(host, "Agent Startup",
                                      rt::Sprintf("%s starting version %s", agent_name, version));
  if (backend.CreateEvent(e)) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(Backend& backend, uint64_t host, std::string_view message) {
  log::Println("sending shutdown event");
  api_client::Event e = NewAgentEvent(host, "Agent Shutdown", std::string(message));
  if (rt::Error err = backend.CreateEvent(e)) log::Println("could not send shutdown event:", err);
}

State::State(std::string name, rt::Duration timeout) : name_(std::move(name)), timeout_(timeout) {}

State::~State() { stop_.Close(); }

// A handle is finished after kExited, and a further report panics before it touches the registry.
// The listener runs with mu_ held, so it must not report on or subscribe to the same handle, which
// would deadlock.
void State::Change(std::string_view status, std::string_view event) {
  std::lock_guard<std::mutex> l(mu_);
  if (exited_) rt::RaisePanic("checkin " + std::string(status) + " for exited " + name_);
  std::string stored = Update(name_, status, event);
  // A zero last_ts_ means the handle has no watchdog, and it stays zero.
  if (last_ts_ != std::chrono::steady_clock::time_point{})
    last_ts_ = std::chrono::steady_clock::now();
  if (status == kExited) {
    exited_ = true;
    // Wakes the watchdog at once instead of letting it sleep out its timeout.
    stop_.Close();
  }
  if (cb_) cb_(stored);
}

void State::Ok() { Change(kOK, ""); }
void State::Warn(std::string_view event) { Change(kWarn, event); }
void State::Error(std::string_view event) { Change(kError, event); }
void State::Unfinished(std::string_view event) { Change(kUnfinished, event); }
void State::CondOk(bool ok) {
  if (ok) {
    Ok();
  } else {
    Error("");
  }
}
void State::Exit() { Change(kExited, ""); }
void State::ExitOnPanic() {
  // The error is stored first so that the exit that follows becomes plain kExited; exiting
  // straight from kOK would be recorded as kExitedOK. A listener sees both changes.
  Change(kError, "");
  Change(kExited, "");
}

// Reads the registry by name, so handles with the same task name see each other's status,
// including a stored timeout.
std::string State::Get() const {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.tasks.find(name_);
  return it == r.tasks.end() ? "" : it->second.Status;
}

void State::Subscribe(Listener listener) {
  std::lock_guard<std::mutex> l(mu_);
  cb_ = std::move(listener);
}

// Stores "Timeout" once per expiry without refreshing the handle's last
// report, and warns at most once a minute while the task stays silent.
void State::Watchdog() {
  using Clock = std::chrono::steady_clock;
  rt::Duration sleep = timeout_;
  bool timed_out = false;
  Clock::time_point last_warning{};
  bool warned = false;
  for (;;) {
    if (stop_.WaitFor(sleep)) return;
    std::lock_guard<std::mutex> l(mu_);
    // Exit may have been reported between the end of the wait and taking the lock; without this
    // test a timeout could overwrite the exit status.
    if (exited_) return;
    auto elapsed = Clock::now() - last_ts_;
    if (elapsed < timeout_) {
      // Sleeps just for what is left. With a timeout of 10s and a report at 4s, the wake-up at 10s
      // finds 6s elapsed and sleeps 4s more, to 14s.
      sleep = std::chrono::duration_cast<rt::Duration>(timeout_ - elapsed);
      timed_out = false;
      continue;
    }
    if (!timed_out) {
      std::string stored = Update(name_, kTimeout, "");
      if (cb_) cb_(stored);
    }
    // Separate from timed_out so that short timeouts don't flood the log. At a 25s timeout,
    // silence is warned about at 25s and next at 100s, since 50s and 75s fall within a minute of
    // the first warning.
    if (!warned || Clock::now() - last_warning >= std::chrono::seconds(60)) {
      log::Warnln("checkin timeout for", name_);
      last_warning = Clock::now();
      warned = true;
    }
    sleep = timeout_;
    timed_out = true;
  }
}

std::shared_ptr<State> StartWithTimeout(std::string_view task, rt::Duration timeout) {
  log::Debugln("checkin start for", task);
  auto s = std::make_shared<State>(std::string(task), timeout);
  Update(task, kStarted, "");
  if (timeout.count() > 0) {
    {
      std::lock_guard<std::mutex> l(s->mu_);
      // Must be set before the watchdog starts: it measures silence from here, and Change
      // refreshes the time only when it is non-zero.
      s->last_ts_ = std::chrono::steady_clock::now();
    }
    // The task holds its own reference, so the handle stays alive until an exit is reported, even
    // if the caller drops it.
    rt::Go("checkinWatchdog", [s] { s->Watchdog(); });
  }
  return s;
}

std::shared_ptr<State> Start(std::string_view task) {
  return StartWithTimeout(task, rt::Duration(0));
}

ExitGuard::~ExitGuard() {
  try {
    // A count above uncaught_ means the guard is being destroyed by an exception's unwinding and
    // not by a normal return.
    if (std::uncaught_exceptions() > uncaught_) {
      s_->ExitOnPanic();
    } else {
      s_->Exit();
    }
  } catch (const rt::Panic& p) {
    // A second exit of the same handle: report it, but never terminate
    // from a destructor.
    log::Warnln(p.value());
  }
}

namespace testing {
// Clears the registry only; existing State handles keep their own exited flag and last report
// time.
void Reset() {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  r.tasks.clear();
  r.agent = api_client::AgentStatus{};
  r.agent_name.clear();
  r.backend.reset();
}

api_client::AgentTaskStatus Entry(std::string_view task) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.tasks.find(task);
  return it == r.tasks.end() ? api_client::AgentTaskStatus{} : it->second;
}
}  // namespace testing

}  // namespace qx::checkin
