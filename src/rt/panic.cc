/*
 * Raises fatal errors as Panic exceptions carrying text, stack and call site, and turns an
 * exception nobody catches into one report and a process exit. When RaisePanic's throw goes
 * uncaught, the terminate hook rebuilds a PanicInfo through CurrentPanic and hands it to
 * HandleUncaughtPanic, which runs the installed handler or the default one.
 * SetUncaughtPanicHandler must be called first, because it also installs that hook. The handler
 * pointer is atomic since any thread may terminate.
 */
#include "rt/panic.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx::rt {

namespace {

std::atomic<PanicHandler> g_handler{nullptr};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void DefaultHandler(const PanicInfo& info) {
  WriteAll(2, "PANIC: " + info.value + " " + info.stack + "\n");
  Exit(125);
}

void OnTerminate() {
  PanicInfo info;
  // Without an active exception the bare throw in CurrentPanic would itself call terminate, so
  // that case is handled apart.
  if (std::current_exception()) {
    info = CurrentPanic();
  } else {
    info.value = "terminate called without an active exception";
    info.stack = CaptureStack(1);
  }
  HandleUncaughtPanic(info);
}

// "function+0xoffset" for a return address. The address looked up is one
// byte before it: a call into a function that never returns leaves a return
// address past the caller's end.
std::string Frame(void* ret) {
  void* pc = static_cast<char*>(ret) - 1;
  Dl_info info;
  if (::dladdr(pc, &info) == 0) return "?";
  char off[32];
  if (info.dli_sname != nullptr) {
    std::snprintf(
        off, sizeof off, "+0x%zx",
        static_cast<size_t>(static_cast<char*>(ret) - static_cast<char*>(info.dli_saddr)));
    return Demangle(info.dli_sname) + off;
  }
  // No symbol covers the address, so the offset is relative to the module's load base and the
  // module's file name stands in for the function.
  std::snprintf(off, sizeof off, "+0x%zx",
                static_cast<size_t>(static_cast<char*>(ret) - static_cast<char*>(info.dli_fbase)));
  const char* slash = info.dli_fname ? std::strrchr(info.dli_fname, '/') : nullptr;
  return std::string(slash ? slash + 1 : (info.dli_fname ? info.dli_fname : "?")) + off;
}

}  // namespace

// The stack is taken before the throw unwinds it; 2 leaves out this constructor and RaisePanic.
Panic::Panic(std::string value, SourceLocation where)
    : value_(std::move(value)), stack_(CaptureStack(2)), where_(where) {}

void RaisePanic(std::string value, SourceLocation where) { throw Panic(std::move(value), where); }

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // Frame 0 is CaptureStack itself, so skip 0 starts at its caller.
  for (int i = 1 + skip; i < n; ++i) {
    out += "\n\t";
    out += Frame(frames[i]);
  }
  return out;
}

PanicInfo CurrentPanic() {
  PanicInfo info;
  try {
    throw;
  } catch (const Panic& p) {
    info.value = p.value();
    info.stack = p.stack();
    info.where = p.where();
  } catch (const std::exception& e) {
    info.value = e.what();
    // A standard exception carries no stack, so this one shows where it was handled, not where it
    // was thrown.
    info.stack = CaptureStack(1);
  } catch (...) {
    info.value = "unknown exception";
    info.stack = CaptureStack(1);
  }
  return info;
}

void SetUncaughtPanicHandler(PanicHandler handler) {
  g_handler.store(handler);
  std::set_terminate(&OnTerminate);
}

void HandleUncaughtPanic(const PanicInfo& info) {
  PanicHandler h = g_handler.load();
  (h ? h : &DefaultHandler)(info);
  Exit(125);  // a handler must not return; make sure
}

void Exit(int code) {
  // _exit skips exit handlers and static destructors and does not flush stdio, so buffered output
  // would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace qx::rt
