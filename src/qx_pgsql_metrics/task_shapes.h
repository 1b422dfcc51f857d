// The two shapes of a long-running collector task under the panic-tolerant
// runner: a check-in by update (the name's "Started", then "Exited" when
// the body ends, also by a panic) or by state (a checkin::State that exits
// with the body). Either way the body subscribes to `ticker` under the
// task's name, runs the worker on the subscription's channel and
// unsubscribes when the worker returns.
#ifndef QX_MAIN_TASK_SHAPES_H_
#define QX_MAIN_TASK_SHAPES_H_

#include <string>

#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "metricagent/robust.h"

namespace qx::main {

// worker(ticks)
template <typename F>
void GoUpdateTask(const std::string& name, polytick::Ticker ticker, F worker) {
  metricagent::GoRobust(name, [name, ticker, worker] {
    checkin::Update(name, checkin::kStarted, "");
    polytick::Subscriber sub = ticker.Subscribe(name);
    try {
      worker(sub.C());
    } catch (...) {
      checkin::Update(name, checkin::kExited, "");
      throw;
    }
    sub.Unsubscribe();
    checkin::Update(name, checkin::kExited, "");
  });
}

// worker(ticks, state)
template <typename F>
void GoStateTask(const std::string& name, polytick::Ticker ticker, F worker) {
  metricagent::GoRobust(name, [name, ticker, worker] {
    auto state = checkin::Start(name);
    checkin::ExitGuard exit(state);
    polytick::Subscriber sub = ticker.Subscribe(state->Name());
    worker(sub.C(), *state);
    sub.Unsubscribe();
  });
}

}  // namespace qx::main

#endif  // QX_MAIN_TASK_SHAPES_H_
