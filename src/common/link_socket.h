// The local link's transport: a Unix-domain stream socket at a path.
//
// Conn is one connection. One task may read while another writes; Close may
// come from any task at any time. Close shuts the socket down, so reads and
// writes blocked in other tasks fail at once; the descriptor itself is
// released only when the last holder lets go of the Conn, so it can never be
// reused under a task still using it.
//
// Listener owns the socket at the path. Accept blocks until a peer connects
// and fails at once once Close has been called (from any task). Peers whose
// credentials are neither this process's user nor root are refused with a
// warning inside Accept and never reach the caller.
#ifndef QX_COMMON_LINK_SOCKET_H_
#define QX_COMMON_LINK_SOCKET_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::common {

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Up to buf.size() bytes; 0 when the peer has ended the stream.
  rt::Result<size_t> Read(std::span<char> buf);
  // Writes all of data.
  rt::Error Write(std::string_view data);
  // Shuts the connection down in both directions; idempotent.
  void Close();
  bool closed() const { return closed_.load(); }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

class Listener {
 public:
  // Binds and listens at path, which must not exist (see RemoveStaleSocket),
  // under a private umask so the socket is never reachable by others; then
  // sets its mode to 0700. A path too long for a socket address is an error.
  static rt::Result<std::unique_ptr<Listener>> Listen(const std::string& path);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  rt::Result<std::shared_ptr<Conn>> Accept();
  // Makes a pending and every later Accept fail, and removes the socket
  // file when it is still the one bound here; idempotent.
  void Close();

 private:
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
  // Identity of the socket file bound, 0 when unknown.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> closed_{false};
};

// Removes a socket left at path by an earlier run. True when one was
// removed; false when nothing is there. Anything else at the path is an
// error: the path may come from stored configuration, and no other file is
// ever deleted in its place.
rt::Result<bool> RemoveStaleSocket(const std::string& path);

// Creates dir and its missing parents with mode 0755.
rt::Error MkdirAll(const std::string& dir);

}  // namespace qx::common

#endif  // QX_COMMON_LINK_SOCKET_H_
