// Panics: unrecoverable programming errors raised inside a task.
//
// A panic is the exception rt::Panic, carrying its value's text and the
// stack captured where it was raised. The panic-tolerant runner catches
// those of task bodies; one that leaves a plain task (rt::Go) or reaches
// the entry's catcher ends the process through the uncaught-panic handler
// with exit status 125. Any other exception that escapes is treated the
// same way, its what() serving as the value.
#ifndef QX_RT_PANIC_H_
#define QX_RT_PANIC_H_

#include <exception>
#include <string>
#include <string_view>

#include "rt/fmt.h"

namespace qx::rt {

class Panic : public std::exception {
 public:
  explicit Panic(std::string value, SourceLocation where = SourceLocation::current());
  const std::string& value() const { return value_; }
  const std::string& stack() const { return stack_; }
  // Where the panic was raised.
  const SourceLocation& where() const { return where_; }
  const char* what() const noexcept override { return value_.c_str(); }

 private:
  std::string value_;
  std::string stack_;
  SourceLocation where_;
};

[[noreturn]] void RaisePanic(std::string value, SourceLocation where = SourceLocation::current());
template <typename... A>
[[noreturn]] void Panicf(FormatAt format, const A&... a) {
  RaisePanic(Sprintf(format.format, a...), format.where);
}

// The current thread's stack, one frame a line, innermost first, leaving
// out `skip` frames above the caller.
std::string CaptureStack(int skip = 0);

// Value and stack of the exception in flight (inside a catch block).
struct PanicInfo {
  std::string value;
  std::string stack;
  SourceLocation where;
};
PanicInfo CurrentPanic();

// What happens to a panic nothing recovered. The default writes "PANIC:",
// the value and the stack to standard error and exits with status 125; the
// entry installs one that writes the logger's fatal line. Installing also
// routes std::terminate here, so no exception ends the process by abort().
using PanicHandler = void (*)(const PanicInfo& info);
void SetUncaughtPanicHandler(PanicHandler handler);
[[noreturn]] void HandleUncaughtPanic(const PanicInfo& info);

// Ends the process with `code` after flushing standard output and error;
// static destructors do not run (tasks may still be live).
[[noreturn]] void Exit(int code);

}  // namespace qx::rt

#endif  // QX_RT_PANIC_H_
