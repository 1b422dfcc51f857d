#include "rt/panic.h"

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
  if (std::current_exception()) {
    info = CurrentPanic();
  } else {
    info.value = "terminate called without an active exception";
    info.stack = CaptureStack(1);
  }
  HandleUncaughtPanic(info);
}

// Turns "binary(_ZN2qx3fooEv+0x1c) [0x55d0]" into "qx::foo()+0x1c".
std::string Frame(const char* sym) {
  const char* open = std::strchr(sym, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  const char* close = open ? std::strchr(open, ')') : nullptr;
  if (open == nullptr || close == nullptr) return sym;
  std::string name(open + 1, plus && plus < close ? plus : close);
  std::string offset = plus && plus < close ? std::string(plus, close) : "";
  std::string bin(sym, open);
  if (name.empty()) return bin + offset;
  return Demangle(name.c_str()) + offset;
}

}  // namespace

Panic::Panic(std::string value, SourceLocation where)
    : value_(std::move(value)), stack_(CaptureStack(2)), where_(where) {}

void RaisePanic(std::string value, SourceLocation where) { throw Panic(std::move(value), where); }

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    out += "\n\t";
    out += syms ? Frame(syms[i]) : "?";
  }
  std::free(syms);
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
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace qx::rt
