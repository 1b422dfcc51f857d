// Running code or programs in a child process, for tests that must see an
// exit status, a whole stderr stream, or a real peer program.
#ifndef QX_TESTBED_CHILD_H_
#define QX_TESTBED_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qx::testbed {

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Forks; the child runs `body` with its stdout and stderr captured, then
// exits 0 if body returns. Waits at most `timeout` and kills the child after.
ChildResult RunInChild(const std::function<void()>& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program started in the background; killed (SIGTERM, then SIGKILL) when
// the object goes away. Output goes to `log_path` when given.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process() { Stop(); }

  // argv[0] is looked up in PATH. `user` runs it as that user when we are
  // root (empty: as ourselves).
  static Process Start(const std::vector<std::string>& argv, const std::string& log_path = "",
                       const std::string& user = "");
  bool running() const;
  pid_t pid() const { return pid_; }
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Runs a program to completion; returns its exit code (-1 on failure to run)
// and appends its combined output to *output when given.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::string& user = "");

// Builds the standalone Go program `source` (standard library only, no
// modules) into `dir`/`name` with a build cache inside `dir`; returns go's
// exit code and appends its output to *output.
int BuildGoProgram(const std::string& source, const std::string& dir, const std::string& name,
                   std::string* output = nullptr);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh directory under TMPDIR (or /tmp), removed with its contents when
// the object goes away. `owner` (when root) chowns it to that user.
class TempDir {
 public:
  explicit TempDir(const std::string& owner = "");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Waits until `pred` is true or the timeout passes; returns pred's last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace qx::testbed

#endif  // QX_TESTBED_CHILD_H_
