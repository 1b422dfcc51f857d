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
#include <thread>

namespace qx::testbed {

namespace {

void Drain(int fd, std::string* into) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into->append(buf, static_cast<size_t>(n));
}

bool DropToUser(const std::string& user) {
  if (user.empty() || ::geteuid() != 0) return true;
  struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return false;
  if (::initgroups(pw->pw_name, pw->pw_gid) != 0) return false;
  if (::setgid(pw->pw_gid) != 0) return false;
  if (::setuid(pw->pw_uid) != 0) return false;
  ::setenv("HOME", pw->pw_dir, 1);
  ::setenv("USER", pw->pw_name, 1);
  return true;
}

[[noreturn]] void ExecOrDie(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
  ::_exit(127);
}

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
    if (!DropToUser(user)) ::_exit(126);
    ExecOrDie(argv);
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
    if (!DropToUser(user)) ::_exit(126);
    ExecOrDie(argv);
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
