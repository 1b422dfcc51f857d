// qx-pgsql-metrics: the monitoring agent's entry.
#include <cstdlib>
#include <string>

#include "common/exit.h"
#include "log/log.h"
#include "qx_pgsql_metrics/entry.h"

int main(int argc, char** argv) {
  qx::common::InstallPanicHandler();
  qx::common::CatchPanic([&] { qx::main::Run(argc, argv); });
  return 0;
}
