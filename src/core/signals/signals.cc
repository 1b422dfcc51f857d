#include "core/signals/signals.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "rt/chan.h"
#include "rt/fmt.h"
#include "rt/panic.h"
#include "rt/task.h"

namespace qx::core::signals {

namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM};

// Thread id of the waiting task, 0 until it runs.
std::atomic<pid_t> g_waiter{0};
// A signal taken by a thread that had not blocked it, before the waiting
// task ran; whichever of the two exchanges it first passes it on.
std::atomic<int> g_early{0};

struct Core {
  std::mutex mu;
  rt::Chan<Signal> ch;  // nil until HandleStandardSignals
};

Core& C() {
  static Core* c = new Core;  // never destroyed: signals may come until _exit
  return *c;
}

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHandled) sigaddset(&set, s);
  return set;
}

// Runs only in a thread that has not blocked the signals (one started before
// BlockStandardSignals): hands the signal to the waiting task, where it is
// blocked and so stays pending until that task takes it. Lock-free atomics
// and tgkill are safe in a signal handler.
extern "C" void OnSignal(int signo) {
  const int saved = errno;
  g_early.store(signo);
  if (pid_t waiter = g_waiter.load(); waiter != 0) {
    if (int s = g_early.exchange(0); s != 0) ::syscall(SYS_tgkill, ::getpid(), waiter, s);
  }
  errno = saved;
}

void Install() {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sa.sa_mask = HandledSet();
  sa.sa_flags = SA_RESTART;
  for (int s : kHandled) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void Deliver(rt::Chan<Signal>& ch, int signo) {
  std::lock_guard<std::mutex> l(C().mu);
  (void)ch.TrySend(Signal{signo});
}

// The waiting task: takes the signals synchronously, never in a handler.
void Wait(rt::Chan<Signal> ch) {
  const sigset_t set = HandledSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_waiter.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  if (int s = g_early.exchange(0); s != 0) Deliver(ch, s);
  for (;;) {
    siginfo_t info;
    int s = ::sigwaitinfo(&set, &info);
    if (s < 0 && errno == EINTR) continue;
    if (s < 0) rt::Panicf("signals: sigwaitinfo: %s", std::strerror(errno));
    Deliver(ch, s);
  }
}

}  // namespace

std::string Signal::String() const {
  switch (number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
  }
  return "signal " + std::to_string(number);
}

void BlockStandardSignals() {
  static std::once_flag once;
  std::call_once(once, Install);
  sigset_t set = HandledSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleStandardSignals(const Handler& handler) {
  BlockStandardSignals();
  rt::Chan<Signal> ch;
  {
    std::unique_lock<std::mutex> l(C().mu);
    if (!C().ch.IsNil()) {
      l.unlock();
      rt::RaisePanic("HandleStandardSignals called twice");
    }
    C().ch = rt::Chan<Signal>(1);
    ch = C().ch;
  }
  rt::Go("signals.wait", [ch] { Wait(ch); });
  for (;;) {
    if (std::optional<Signal> s = ch.Recv()) handler(*s);
  }
}

bool SelfInterrupt() {
  std::lock_guard<std::mutex> l(C().mu);
  return !C().ch.IsNil() && C().ch.TrySend(kInterrupt);
}

}  // namespace qx::core::signals
