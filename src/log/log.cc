/*
 * Formats log lines and hands them to one process-wide sink: a file descriptor, the system log or
 * a log file. Emit and EmitRaw put a time prefix on the text and pass it to Put, which writes
 * under the sink lock. They do not test the level themselves; Enabled answers that separately from
 * an atomic, without a lock.
 */
#include "log/log.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "rt/panic.h"

namespace qx::log {

namespace {

// Borrows the descriptor and never closes it, so stderr outlives a replaced sink.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // A write may take only part of the line, so the rest is retried, as is an interrupted call.
    // On other failures the remainder is dropped.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

class SyslogSink final : public Sink {
 public:
  explicit SyslogSink(std::string tag) : tag_(std::move(tag)) {
    ::openlog(tag_.c_str(), LOG_NDELAY, LOG_DAEMON);
  }
  // The 20 bytes removed are the length of "YYYY/MM/DD hh:mm:ss " as Prefix writes it; a change to
  // that format must be matched here.
  void Write(std::string_view line) override {
    // The system log stamps lines itself: drop our date and time.
    if (line.size() > 20) line.remove_prefix(20);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    ::syslog(LOG_INFO, "%.*s", static_cast<int>(line.size()), line.data());
  }

 private:
  std::string tag_;  // openlog keeps the pointer
};

// The logger ignores write errors: a line that cannot be written is lost,
// and the file tries to reopen at the next line.
class LogfileSink final : public Sink {
 public:
  explicit LogfileSink(std::unique_ptr<logfile::logFileWriter> file) : file_(std::move(file)) {}
  void Write(std::string_view line) override { (void)file_->Write(line); }
  void StartCapture() override { file_->StartCapture(); }

 private:
  std::unique_ptr<logfile::logFileWriter> file_;
};

// level_mu keeps concurrent setters from mixing their level and source values. Readers take no
// lock, so they may briefly see one changed before the other.
struct State {
  std::atomic<int> level{4};
  std::atomic<bool> source{false};
  std::mutex level_mu;
  std::mutex sink_mu;
  std::shared_ptr<Sink> sink = std::make_shared<FdSink>(2);
};

State& S() {
  static State* s = new State;  // never destroyed: tasks log until _exit
  return *s;
}

std::string Prefix(const rt::SourceLocation& where) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (S().source.load(std::memory_order_relaxed)) {
    const char* file = where.file_name();
    const char* slash = std::strrchr(file, '/');
    out += slash ? slash + 1 : file;
    out += ':';
    out += std::to_string(where.line());
    out += ": ";
  }
  return out;
}

// Holding the lock through the write keeps lines whole and stops SetSink from replacing the sink
// midway.
void Put(std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  State& s = S();
  std::lock_guard<std::mutex> l(s.sink_mu);
  s.sink->Write(line);
}

}  // namespace

std::string String(LogLevel l) {
  switch (l) {
    case LogLevel::kDisabled:
      return "DISABLED";
    case LogLevel::kFatal:
      return "FATAL";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kVerbose:
      return "VERBOSE";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kSource:
      return "SOURCE";
  }
  // Reached by values outside the enumerators; a cast 42 gives "LogLevel(42)".
  return "LogLevel(" + std::to_string(static_cast<int>(l)) + ")";
}

// Clamps to 0 through 7. Level 7 is stored as 6 with source positions switched on, so Level() then
// returns 6.
void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  State& s = S();
  std::lock_guard<std::mutex> l(s.level_mu);
  if (level == 7) {
    s.source.store(true);
    s.level.store(6);
  } else {
    s.source.store(false);
    s.level.store(level);
  }
}

int Level() { return S().level.load(std::memory_order_relaxed); }
bool SourceEnabled() { return S().source.load(std::memory_order_relaxed); }

// The sink must not be null, because Put calls through it untested.
void SetSink(std::shared_ptr<Sink> sink) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.sink_mu);
  s.sink = std::move(sink);
}

std::shared_ptr<Sink> StderrSink() { return std::make_shared<FdSink>(2); }

rt::Error UseLogfile(std::string_view path, const logfile::Options& opts) {
  auto file = logfile::New(path, opts);
  // A failed open returns before SetSink, so logging continues to the previous sink.
  if (!file.ok()) return file.error();
  SetSink(std::make_shared<LogfileSink>(std::move(file).value()));
  return rt::Error();
}

// Applies only to the sink in place now; one installed later is not told, so choose the sink
// first.
void CaptureStandardStreams() {
  std::lock_guard<std::mutex> l(S().sink_mu);
  S().sink->StartCapture();
}

rt::Error UseSyslog(std::string_view tag) {
  SetSink(std::make_shared<SyslogSink>(std::string(tag)));
  return rt::Error();
}

namespace internal {

bool Enabled(int threshold) { return S().level.load(std::memory_order_relaxed) >= threshold; }

void Emit(LogLevel tag, std::string_view msg, const rt::SourceLocation& where) {
  std::string line = Prefix(where);
  line += '[';
  line += String(tag);
  line += "] ";
  // The process id appears only from level 4 up, as in "[ERROR] pid[123] text".
  if (Level() >= 4) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
  line += msg;
  Put(std::move(line));
}

void EmitRaw(std::string_view decorated, const rt::SourceLocation& where) {
  std::string line = Prefix(where);
  line += decorated;
  Put(std::move(line));
}

}  // namespace internal

// Silent only at level 0. It returns normally, leaving the exit to ExitFatal.
void WriteFatalLine(std::string_view msg, const rt::SourceLocation& where) {
  if (Level() < 1) return;
  internal::EmitRaw("[FATAL] pid[" + std::to_string(::getpid()) + "] " + std::string(msg), where);
}

// Writes at any level, even 0.
void WriteRaw(std::string_view msg, const rt::SourceLocation& where) {
  internal::EmitRaw(msg, where);
}

void ExitFatal() { rt::Exit(1); }

}  // namespace qx::log
