// Fatal exits with an explicit status, and the top-level panic catcher.
//
// Fatalln/Fatalf write the fatal line ("[FATAL] pid[N] msg", with the
// process id at every configured level, nothing at level 0) and end the
// process with the given status. A watchdog task ends it with the same
// status after 5 seconds, so the process ends even when writing blocks.
//
// CatchPanic runs the entry's own flow; a panic that leaves it is written
// as the fatal line "PANIC: <value> <stack>" and the process exits with 125.
// InstallPanicHandler makes panics escaping plain tasks (and any uncaught
// exception) end the process the same way.
#ifndef QX_COMMON_EXIT_H_
#define QX_COMMON_EXIT_H_

#include <string>
#include <string_view>

#include "rt/fmt.h"
#include "rt/panic.h"

namespace qx::common {

// Writes the fatal line for `msg` and exits with `status`, under the 5-second
// watchdog.
[[noreturn]] void FatalExit(int status, std::string_view msg, const rt::SourceLocation& where);

template <typename... A>
[[noreturn]] void Fatalln(int status, const rt::FmtArgAt& first, const A&... rest) {
  FatalExit(status, rt::SprintlnAt(first, rest...), first.where);
}

template <typename... A>
[[noreturn]] void Fatalf(int status, rt::FormatAt f, const A&... a) {
  FatalExit(status, rt::Sprintf(f.format, a...), f.where);
}

// Steps 2-5 of the catcher for a panic already caught.
[[noreturn]] void HandlePanic(const rt::PanicInfo& info);

// Runs body; a panic (any exception) that escapes it ends the process
// through HandlePanic.
template <typename F>
void CatchPanic(F&& body) {
  try {
    body();
  } catch (...) {
    HandlePanic(rt::CurrentPanic());
  }
}

void InstallPanicHandler();

}  // namespace qx::common

#endif  // QX_COMMON_EXIT_H_
