#include "common/link_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>

#include "log/log.h"
#include "rt/fmt.h"

namespace qx::common {
namespace {

rt::Error OpError(std::string_view op, const std::string& path, int err) {
  return rt::Errorf("%s unix %s: %s", op, path, strerror(err));
}

const rt::Error& ClosedError() {
  static const rt::Error e = rt::Error::New("use of closed network connection");
  return e;
}

// The peer is this process's own user or root.
bool PeerAllowed(int fd, uid_t* uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return cred.uid == 0 || cred.uid == geteuid();
}

}  // namespace

Conn::~Conn() { ::close(fd_); }

void Conn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

rt::Result<size_t> Conn::Read(std::span<char> buf) {
  for (;;) {
    if (closed_.load()) return ClosedError();
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) {
      // A shutdown by Close reads as an end of stream; say what it was.
      if (n == 0 && closed_.load()) return ClosedError();
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (closed_.load()) return ClosedError();
    return rt::Errorf("read unix: %s", strerror(errno));
  }
}

rt::Error Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return ClosedError();
    // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (closed_.load()) return ClosedError();
      return rt::Errorf("write unix: %s", strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

rt::Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return rt::Errorf("listen unix %s: socket path of %d bytes is not 1 to %d bytes long", path,
                      path.size(), sizeof addr.sun_path - 1);
  }
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OpError("listen", path, errno);
  int bind_rc;
  int bind_errno;
  {
    // The umask is process-wide; this lock keeps two binds from restoring
    // each other's value. Files other tasks create meanwhile only come out
    // more private.
    static std::mutex umask_mu;
    std::lock_guard<std::mutex> l(umask_mu);
    mode_t old = ::umask(0077);
    bind_rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    bind_errno = errno;
    ::umask(old);
  }
  if (bind_rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = bind_rc != 0 ? bind_errno : errno;
    ::close(fd);
    return OpError("listen", path, err);
  }
  ::chmod(path.c_str(), 0700);  // best effort: the umask already made it private
  auto l = std::unique_ptr<Listener>(new Listener(fd, path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    l->dev_ = st.st_dev;
    l->ino_ = st.st_ino;
  }
  return l;
}

Listener::~Listener() {
  Close();
  ::close(fd_);
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // Shutting a listening socket down makes a blocked accept() return.
  ::shutdown(fd_, SHUT_RDWR);
  // The file goes with the listener, unless another process has put its
  // own socket there since.
  struct stat st {};
  if (ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

rt::Result<std::shared_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return ClosedError();
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (closed_.load()) return ClosedError();
      return OpError("accept", path_, errno);
    }
    uid_t uid = static_cast<uid_t>(-1);
    if (!PeerAllowed(fd, &uid)) {
      log::Warnf("local link: refused a peer of uid %d: neither this agent's user nor root",
                 static_cast<int64_t>(static_cast<int32_t>(uid)));
      ::close(fd);
      continue;
    }
    return std::make_shared<Conn>(fd);
  }
}

rt::Result<bool> RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  // Nothing there (or nothing we can see): listening will tell.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode)) {
    return rt::Errorf("listen unix %s: a file that is not a socket is in the way; not removing it",
                      path);
  }
  if (::unlink(path.c_str()) != 0) return rt::Errorf("remove %s: %s", path, strerror(errno));
  return true;
}

rt::Error MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return rt::Errorf("mkdir %s: not a directory", dir);
  }
  size_t slash = dir.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && dir[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (rt::Error err = MkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return rt::Errorf("mkdir %s: %s", dir, strerror(errno));
  }
  return {};
}

}  // namespace qx::common
