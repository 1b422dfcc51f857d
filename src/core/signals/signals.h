// The process's interrupt subscription.
//
// The interrupt is SIGINT or SIGTERM (the service manager's stop). Both are
// blocked in every thread from BlockStandardSignals on, which start-up
// calls before it starts any task: an interrupt that arrives before the
// handler is installed stays pending and reaches the handler once it is.
// One waiting task takes them synchronously (never inside a signal
// handler) and offers them to a channel of capacity 1 that
// HandleStandardSignals serves; an interrupt that arrives while one is
// queued is dropped. A thread that was started before the signals were
// blocked passes any it takes on to the waiting task.
// SIGPIPE is ignored process-wide, so writes to closed sockets and pipes
// fail with an error instead of ending the process. A program started
// from here inherits both the blocked mask and the ignored SIGPIPE: reset
// them in the child before exec.
//
// HandleStandardSignals may run once per process; SelfInterrupt may be
// called from any task.
#ifndef QX_CORE_SIGNALS_SIGNALS_H_
#define QX_CORE_SIGNALS_SIGNALS_H_

#include <csignal>
#include <functional>
#include <string>

namespace qx::core::signals {

// A received signal.
struct Signal {
  int number = 0;
  // "interrupt" for SIGINT, "terminated" for SIGTERM, else "signal N".
  std::string String() const;
  friend bool operator==(const Signal&, const Signal&) = default;
};

inline constexpr Signal kInterrupt{SIGINT};
inline constexpr Signal kTerminated{SIGTERM};

// Blocks SIGINT and SIGTERM in the calling thread (threads started later
// inherit the mask), makes any thread that still takes them hand them on,
// and ignores SIGPIPE. Idempotent; call it first thing in main.
void BlockStandardSignals();

using Handler = std::function<void(const Signal&)>;

// Subscribes to the interrupt and calls `handler` for each one, in the
// calling task, one at a time. Never returns; a second call panics with
// "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const Handler& handler);

// Queues an interrupt as if it had arrived from outside. False when one is
// already queued or no handler is installed yet.
bool SelfInterrupt();

}  // namespace qx::core::signals

#endif  // QX_CORE_SIGNALS_SIGNALS_H_
