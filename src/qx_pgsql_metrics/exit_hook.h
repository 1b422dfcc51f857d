// The entry's exit hook: the ordered shutdown that the interrupt handler
// runs once, under its own time limit.
//
// The two completion channels (capacity 1) each start holding one token.
// The entry takes a token out just before it starts the task that will
// signal that channel; the task puts a value back (or closes the channel)
// when it ends. So the hook never waits for a task that was never started:
// if it runs first, it takes the start token and goes on.
#ifndef QX_MAIN_EXIT_HOOK_H_
#define QX_MAIN_EXIT_HOOK_H_

#include <functional>
#include <string>

#include "rt/chan.h"
#include "signals/signals.h"

namespace qx::main {

// What the hook acts on. Absent functions are skipped (the component does
// not exist in this run).
struct ExitHookDeps {
  std::function<void()> close_link;   // closes the local link and waits for it
  std::function<void()> stop_ticker;  // stops the shared ticker
  std::function<void()> wait_ticker;  // waits for the ticker's finish signal
  std::function<void()> close_digest_queue;
  std::function<void()> close_query_samples;  // closes the query-sample channel
  std::function<void()> close_metrics;        // closes the metric channel
  rt::Chan<int> send_to_aggr_exited;
  rt::Chan<int> handle_samples_exited;
  rt::Chan<int> cancel_connect_to_db;  // closed here
  rt::Chan<int> exited_connect_to_db;  // closed by the entry when the loop returned
};

// Makes a completion channel holding its start token.
rt::Chan<int> NewCompletionChannel();

// Runs the shutdown steps in order, writing the name of what it waits on
// into *progress before each wait; returns true when every step is done.
bool RunExitHook(ExitHookDeps& deps, signals::Progress* progress);

}  // namespace qx::main

#endif  // QX_MAIN_EXIT_HOOK_H_
