/*
 * Answers a stop signal by running two jobs side by side, sending a shutdown event and calling an
 * optional hook, and then exits the process. Each job is a detached task that hands its result
 * back over a channel, while the calling task waits for both until one shared deadline. A job that
 * overruns is left running, so its task holds what it needs by copy or shared ownership.
 */
#include "signals/signals.h"

#include "log/log.h"
#include "rt/panic.h"
#include "rt/select.h"
#include "rt/task.h"

namespace qx::signals {

Outcome Shutdown(std::shared_ptr<checkin::Backend> backend, uint64_t host, const std::string& name,
                 const std::string& version, const ExitHook& hook, const core::signals::Signal& sig,
                 rt::Duration limit) {
  const auto deadline = rt::Clock::now() + limit;
  // Room for one value lets the task complete its send even after the deadline, when nobody
  // receives any more.
  rt::Chan<bool> event_done(1);
  rt::Go("shutdownEvent", [backend, host, event_done,
                           message = rt::Sprintf("%s %s stopped: signal received (%s)", name,
                                                 version, sig.String())] {
    if (backend) checkin::SendShutdownEvent(*backend, host, message);
    event_done.Send(true);
  });
  // The event counts as timed out until its task reports; the hook's text stays empty when there
  // is no hook.
  Outcome out{"[event:timeout]", ""};
  // Shared with the hook's task, which may still use it after a time-out has made this function
  // return.
  auto progress = std::make_shared<Progress>();
  enum class HookEnd { kClean, kDirty, kPanic };
  rt::Chan<HookEnd> hook_done(1);  // nil when there is no hook
  bool hook_pending = false;
  if (hook) {
    hook_pending = true;
    rt::Go("exitHook", [hook, sig, progress, hook_done] {
      HookEnd end;
      // An exception that left this task would end the process with status 125, perhaps before the
      // event was sent; caught here, it becomes an outcome.
      try {
        end = hook(sig, progress.get()) ? HookEnd::kClean : HookEnd::kDirty;
      } catch (...) {
        rt::PanicInfo p = rt::CurrentPanic();
        log::Debugf("PANIC: %v\n%s", p.value, p.stack);
        end = HookEnd::kPanic;
      }
      hook_done.Send(end);
    });
  } else {
    hook_done = rt::Chan<HookEnd>();
  }
  rt::Chan<bool> events = event_done;
  bool event_pending = true;
  while (event_pending || hook_pending) {
    bool timed_out = false;
    rt::Select()
        .Recv(hook_done,
              [&](std::optional<HookEnd> e) {
                hook_pending = false;
                hook_done = rt::Chan<HookEnd>();
                // Nothing closes this channel, so e holds a value.
                out.hook = *e == HookEnd::kPanic   ? "[extra:panic]"
                           : *e == HookEnd::kClean ? "[extra:clean]"
                                                   : "[extra:dirty]";
              })
        .Recv(events,
              [&](std::optional<bool>) {
                event_pending = false;
                events = rt::Chan<bool>();
                out.event = "[event:sent]";
              })
        .Until(deadline, [&] { timed_out = true; })
        .Wait();
    if (timed_out) {
      // Only the hook's text needs setting here, as the event's already says timeout.
      if (hook_pending) out.hook = "[extra:timeout:" + progress->Text() + "]";
      break;
    }
  }
  return out;
}

void HandleStandardSignals(std::shared_ptr<checkin::Backend> backend, uint64_t host,
                           std::string name, std::string version, ExitHook hook) {
  core::signals::HandleStandardSignals([&](const core::signals::Signal& sig) {
    // The 5.5 seconds cover both jobs together, and the exit status is 0 whatever their outcome.
    Outcome o = Shutdown(backend, host, name, version, hook, sig, std::chrono::milliseconds(5500));
    log::Println(name, "version", version, "exiting on", sig.String(), o.event, o.hook);
    rt::Exit(0);
  });
}

}  // namespace qx::signals
