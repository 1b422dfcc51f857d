/*
 * Both ways out start the watchdog, write the fatal line and exit, and whichever exit comes first
 * carries the same status.
 */
#include "common/exit.h"

#include <chrono>

#include "log/log.h"
#include "rt/task.h"

namespace qx::common {

namespace {
void StartWatchdog(int status) {
  rt::Go("fatal-watchdog", [status] {
    rt::Sleep(std::chrono::seconds(5));
    rt::Exit(status);
  });
}
}  // namespace

void FatalExit(int status, std::string_view msg, const rt::SourceLocation& where) {
  // Has to precede the write, since a blocked write never reaches a later line.
  StartWatchdog(status);
  log::WriteFatalLine(msg, where);
  rt::Exit(status);
}

void HandlePanic(const rt::PanicInfo& info) {
  StartWatchdog(125);
  log::WriteFatalLine(rt::Sprintln("PANIC:", info.value, info.stack), info.where);
  rt::Exit(125);
}

void InstallPanicHandler() { rt::SetUncaughtPanicHandler(&HandlePanic); }

}  // namespace qx::common
