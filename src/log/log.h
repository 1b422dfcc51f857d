// The process-wide levelled logger.
//
// One logger per process. Its state is the configured level (an atomic
// integer read without a lock), the sink (standard error until switched)
// and the source-position flag (on only at level SOURCE). Every line is one
// write under the sink lock, so lines of different tasks never interleave:
//
//   2026/12/18 19:50:04 [INFO] pid[4242] message
//
// The "pid[...]" part is present when the configured level is INFO or more
// verbose, whatever the line's own tag; at SOURCE the caller's file base
// name and line come before the tag ("main.cc:42: "). Three message styles
// (see rt/fmt.h): print (Print, Warn, Debug, Fatal, Write), format (the -f
// forms) and line (the -ln forms). Fatal* exit with status 1 after writing,
// also when the level is DISABLED and nothing is written.
#ifndef QX_LOG_LOG_H_
#define QX_LOG_LOG_H_

#include <memory>
#include <string>
#include <string_view>

#include "log/logfile.h"
#include "rt/error.h"
#include "rt/fmt.h"

namespace qx::log {

enum class LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};
// "DISABLED", "FATAL", ... "SOURCE"; other values give "LogLevel(n)".
std::string String(LogLevel l);

// Destination of complete lines. Write errors are ignored.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // See CaptureStandardStreams; most sinks have nothing to capture into.
  virtual void StartCapture() {}
};

// Clamps to 0..7 and stores it; 7 stores 6 and turns the source flag on,
// any other value turns it off.
void SetLevel(int level);
int Level();
bool SourceEnabled();

// Makes `sink` the destination; each line goes whole to the old or the new
// sink. The old sink is not closed.
void SetSink(std::shared_ptr<Sink> sink);
// Standard error as a sink.
std::shared_ptr<Sink> StderrSink();

// Opens the rotating log file at `path` (logfile.h) and makes it the sink.
// On an open error the sink stays as it was and the error is returned.
rt::Error UseLogfile(std::string_view path, const logfile::Options& opts = {});

// With a log file as the sink, points standard error and output at the file
// as its options ask (logfile.h), from now on; other sinks leave them alone.
// Called once the agent is sure to run, so what a second agent writes
// before it gives up stays on its own terminal.
void CaptureStandardStreams();

// This platform's system log as the sink, under `tag`. Lines keep their tag
// and process id; the system log adds its own time stamp.
rt::Error UseSyslog(std::string_view tag);

namespace internal {
bool Enabled(int threshold);
// Decorates `msg` for tag `tag` and writes the line.
void Emit(LogLevel tag, std::string_view msg, const rt::SourceLocation& where);
// A line of date, time, optional source position and `decorated` as it is.
void EmitRaw(std::string_view decorated, const rt::SourceLocation& where);
}  // namespace internal

// The fatal line: "[FATAL] pid[N] msg" whatever the configured level, or
// nothing at level 0. Used by the fatal exits here and in common.
void WriteFatalLine(std::string_view msg, const rt::SourceLocation& where);

// A line with date and time but no level tag and no process id (the
// aggregator send loops write like this).
void WriteRaw(std::string_view msg,
              const rt::SourceLocation& where = rt::SourceLocation::current());

// Print-style and line-style calls take their first operand as
// rt::FmtArgAt, which records the caller's position.
#define QX_LOG_PRINT_STYLE(Name, Threshold, Tag, Build)                                            \
  template <typename... A>                                                                         \
  void Name(const rt::FmtArgAt& first, const A&... rest) {                                         \
    if (internal::Enabled(Threshold)) internal::Emit(Tag, rt::Build(first, rest...), first.where); \
  }

QX_LOG_PRINT_STYLE(Debug, 6, LogLevel::kDebug, SprintAt)
QX_LOG_PRINT_STYLE(Debugln, 6, LogLevel::kDebug, SprintlnAt)
QX_LOG_PRINT_STYLE(Warn, 3, LogLevel::kWarn, SprintAt)
QX_LOG_PRINT_STYLE(Warnln, 3, LogLevel::kWarn, SprintlnAt)
QX_LOG_PRINT_STYLE(Print, 4, LogLevel::kInfo, SprintAt)
QX_LOG_PRINT_STYLE(Println, 4, LogLevel::kInfo, SprintlnAt)
#undef QX_LOG_PRINT_STYLE

template <typename... A>
void Debugf(rt::FormatAt f, const A&... a) {
  if (internal::Enabled(6)) internal::Emit(LogLevel::kDebug, rt::Sprintf(f.format, a...), f.where);
}
template <typename... A>
void Warnf(rt::FormatAt f, const A&... a) {
  if (internal::Enabled(3)) internal::Emit(LogLevel::kWarn, rt::Sprintf(f.format, a...), f.where);
}
template <typename... A>
void Printf(rt::FormatAt f, const A&... a) {
  if (internal::Enabled(4)) internal::Emit(LogLevel::kInfo, rt::Sprintf(f.format, a...), f.where);
}

[[noreturn]] void ExitFatal();

template <typename... A>
[[noreturn]] void Fatal(const rt::FmtArgAt& first, const A&... rest) {
  if (internal::Enabled(1))
    internal::Emit(LogLevel::kFatal, rt::SprintAt(first, rest...), first.where);
  ExitFatal();
}

template <typename... A>
[[noreturn]] void Fatalln(const rt::FmtArgAt& first, const A&... rest) {
  if (internal::Enabled(1))
    internal::Emit(LogLevel::kFatal, rt::SprintlnAt(first, rest...), first.where);
  ExitFatal();
}

template <typename... A>
[[noreturn]] void Fatalf(rt::FormatAt f, const A&... a) {
  if (internal::Enabled(1)) internal::Emit(LogLevel::kFatal, rt::Sprintf(f.format, a...), f.where);
  ExitFatal();
}

// Writes a print-style line tagged with `level`'s name when the configured
// level is at least `level`.
template <typename... A>
void Write(LogLevel level, const rt::FmtArgAt& first, const A&... rest) {
  if (internal::Enabled(static_cast<int>(level)))
    internal::Emit(level, rt::SprintAt(first, rest...), first.where);
}

// A logger object for components that take one; forwards to the package.
struct Logger {
  template <typename... A>
  void Warnf(rt::FormatAt f, const A&... a) const {
    log::Warnf(f, a...);
  }
  template <typename... A>
  void Printf(rt::FormatAt f, const A&... a) const {
    log::Printf(f, a...);
  }
  template <typename... A>
  void Print(const rt::FmtArgAt& first, const A&... rest) const {
    log::Print(first, rest...);
  }
  template <typename... A>
  void Println(const rt::FmtArgAt& first, const A&... rest) const {
    log::Println(first, rest...);
  }
  template <typename... A>
  [[noreturn]] void Fatal(const rt::FmtArgAt& first, const A&... rest) const {
    log::Fatal(first, rest...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(rt::FormatAt f, const A&... a) const {
    log::Fatalf(f, a...);
  }
  template <typename... A>
  [[noreturn]] void Fatalln(const rt::FmtArgAt& first, const A&... rest) const {
    log::Fatalln(first, rest...);
  }
};

}  // namespace qx::log

#endif  // QX_LOG_LOG_H_
