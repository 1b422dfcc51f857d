// The agent's interrupt handler: on the first interrupt (from outside or a
// self-interrupt) it sends the shutdown event and runs the entry's exit
// hook in parallel, waits at most 5.5 seconds for both, writes one last
// line saying how each ended, and exits with status 0:
//
//   qx-pgsql-metrics version 1.7.919 exiting on interrupt [event:sent] [extra:clean]
#ifndef QX_SIGNALS_SIGNALS_H_
#define QX_SIGNALS_SIGNALS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "checkin/checkin.h"
#include "core/signals/signals.h"
#include "rt/duration.h"

namespace qx::signals {

// What the exit hook is waiting on, written by the hook's task and read by
// the handler when its time runs out. Unset it reads "<nil>".
class Progress {
 public:
  void Set(std::string step) {
    std::lock_guard<std::mutex> l(mu_);
    step_ = std::move(step);
  }
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    return step_ ? *step_ : "<nil>";
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> step_;
};

// Returns true when the shutdown went cleanly.
using ExitHook = std::function<bool(const core::signals::Signal& sig, Progress* progress)>;

// Serves interrupts; never returns. `hook` may be empty.
[[noreturn]] void HandleStandardSignals(std::shared_ptr<checkin::Backend> backend, uint64_t host,
                                        std::string name, std::string version, ExitHook hook);

// One shutdown, without exiting: returns the last line's two outcome texts.
// `limit` is 5.5 s in the handler.
struct Outcome {
  std::string event;
  std::string hook;
};
Outcome Shutdown(std::shared_ptr<checkin::Backend> backend, uint64_t host, const std::string& name,
                 const std::string& version, const ExitHook& hook, const core::signals::Signal& sig,
                 rt::Duration limit);

}  // namespace qx::signals

#endif  // QX_SIGNALS_SIGNALS_H_
