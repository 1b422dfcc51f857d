#include "qx_pgsql_metrics/entry.h"

#include "log/log.h"
#include "qx_pgsql_metrics/exit_hook.h"
#include "qx_pgsql_metrics/options.h"
#include "rt/chan.h"

namespace qx::main {

void Run(int /*argc*/, char** /*argv*/) {
  // Completion tokens and the connection loop's channels; the rest of the
  // start-up sequence plugs in here as its parts land.
  ExitHookDeps hook;
  hook.send_to_aggr_exited = NewCompletionChannel();
  hook.handle_samples_exited = NewCompletionChannel();
  hook.cancel_connect_to_db = rt::Chan<int>(0);
  hook.exited_connect_to_db = rt::Chan<int>(0);
  configInit();
  log::Fatal("start-up sequence not available in this build");
}

}  // namespace qx::main
