#include "testbed/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace qx::testbed {

namespace {

void Drain(int fd, std::string* into) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into->append(buf, static_cast<size_t>(n));
}

// Everything a forked child needs to become another program, made before
// the fork: a child of a threaded process may only make async-signal-safe
// calls, and a lock held by another thread at the fork (the allocator's,
// the name service's) would never be released in it.
class ExecPlan {
 public:
  // Empty `user`, or not root: runs as ourselves.
  ExecPlan(const std::vector<std::string>& argv, const std::string& user) : args_(argv) {
    std::vector<std::pair<std::string, std::string>> env_override;
    if (!user.empty() && ::geteuid() == 0) {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(16384);
      if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        ok_ = false;
      } else {
        drop_ = true;
        uid_ = pw.pw_uid;
        gid_ = pw.pw_gid;
        int n = 64;
        groups_.resize(static_cast<size_t>(n));
        while (::getgrouplist(pw.pw_name, pw.pw_gid, groups_.data(), &n) < 0) {
          groups_.resize(static_cast<size_t>(n) + 64);
          n = static_cast<int>(groups_.size());
        }
        groups_.resize(static_cast<size_t>(n));
        env_override = {{"HOME", pw.pw_dir}, {"USER", pw.pw_name}};
      }
    }
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      bool replaced = false;
      for (const auto& [k, v] : env_override)
        replaced = replaced ||
                   (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=');
      if (!replaced) env_.emplace_back(kv);
    }
    for (const auto& [k, v] : env_override) env_.push_back(k + "=" + v);
    path_ = Resolve(args_.empty() ? std::string() : args_[0]);
    failure_ = "exec " + (args_.empty() ? std::string() : args_[0]) + ": not found or failed\n";
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }

  // In the child: drops to the user and executes, or exits 126 (no such
  // user, or the drop failed) or 127 (no program).
  [[noreturn]] void Exec() const {
    if (!ok_) ::_exit(126);
    if (drop_ && (::setgroups(groups_.size(), groups_.data()) != 0 || ::setgid(gid_) != 0 ||
                  ::setuid(uid_) != 0))
      ::_exit(126);
    if (!path_.empty()) ::execve(path_.c_str(), argv_.data(), envp_.data());
    ssize_t w = ::write(2, failure_.data(), failure_.size());
    (void)w;
    ::_exit(127);
  }

 private:
  // argv[0] through PATH, as execvp would look it up.
  static std::string Resolve(const std::string& name) {
    if (name.empty()) return name;
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (size_t pos = 0; pos <= dirs.size();) {
      size_t colon = dirs.find(':', pos);
      if (colon == std::string_view::npos) colon = dirs.size();
      std::string dir(dirs.substr(pos, colon - pos));
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      pos = colon + 1;
    }
    return "";
  }

  bool ok_ = true;
  bool drop_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
  std::string path_, failure_;
};

void Decode(int status, ChildResult* r) {
  if (WIFEXITED(status)) {
    r->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r->signal = WTERMSIG(status);
  }
}

}  // namespace

ChildResult RunInChild(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        std::string* dst = i == 0 ? &r.out : &r.err;
        size_t before = dst->size();
        Drain(fds[i].fd, dst);
        if (dst->size() == before) (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Drain(out[0], &r.out);
  Drain(err[0], &r.err);
  ::close(out[0]);
  ::close(err[0]);
  Decode(status, &r);
  return r;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Process Process::Start(const std::vector<std::string>& argv, const std::string& log_path,
                       const std::string& user) {
  const ExecPlan plan(argv, user);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log_path.empty() ? "/dev/null" : log_path.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    plan.Exec();
  }
  Process p;
  p.pid_ = pid;
  return p;
}

bool Process::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int RunProgram(const std::vector<std::string>& argv, std::string* output, const std::string& user) {
  const ExecPlan plan(argv, user);
  int p[2];
  if (::pipe(p) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    plan.Exec();
  }
  ::close(p[1]);
  std::string buf;
  for (;;) {
    size_t before = buf.size();
    Drain(p[0], &buf);
    if (buf.size() == before) break;
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output += buf;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int BuildGoProgram(const std::string& source, const std::string& dir, const std::string& name,
                   std::string* output) {
  return RunProgram({"env", "GO111MODULE=off", "GOFLAGS=", "GOCACHE=" + dir + "/cache",
                     "HOME=" + dir, "go", "build", "-o", dir + "/" + name, source},
                    output);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TempDir::TempDir(const std::string& owner) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qx-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  if (!owner.empty() && ::geteuid() == 0) {
    struct passwd* pw = ::getpwnam(owner.c_str());
    if (pw != nullptr) {
      if (::chown(path_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown");
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace qx::testbed
