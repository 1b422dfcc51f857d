// qx-pgsql-metrics: the monitoring agent's entry.
#include "common/exit.h"
#include "core/signals/signals.h"
#include "qx_pgsql_metrics/entry.h"

int main(int argc, char** argv) {
  // Before any task starts: an interrupt that arrives before the handler is
  // installed stays pending and reaches it then.
  qx::core::signals::BlockStandardSignals();
  qx::common::InstallPanicHandler();
  qx::common::CatchPanic([&] { qx::main::Run(argc, argv); });
  return 0;
}
