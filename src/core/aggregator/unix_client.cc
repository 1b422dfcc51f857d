/*
 * Sends whole buffers over a stream connection that is made on demand. Write connects when there
 * is no descriptor and then sends until every byte is out. Reset keeps the path, so writing can
 * resume, while Close clears it and so makes later writes fail.
 */
#include "core/aggregator/unix_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rt/fmt.h"

namespace qx::aggregator {

namespace {

rt::Error SysError(std::string_view op, std::string_view path, int err) {
  return rt::Errorf("%s unix %s: %s", op, path, std::strerror(err));
}

// A connected stream socket, or -1 and the reason.
int Connect(const std::string& path, rt::Error* err) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed `sa` supplies; a longer one
  // is refused, not cut short.
  if (path.size() >= sizeof(sa.sun_path)) {
    *err = SysError("dial", path, ENAMETOOLONG);
    return -1;
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = SysError("dial", path, errno);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *err = SysError("dial", path, errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

UnixStreamClient::~UnixStreamClient() { Close(); }

// The caller must hold `mux_`; this cannot lock it itself, because Write calls it with the lock
// already taken.
void UnixStreamClient::DropLocked() {
  if (conn_ >= 0) {
    ::close(conn_);
    conn_ = -1;
  }
}

rt::Error UnixStreamClient::Close() {
  std::lock_guard<std::mutex> l(mux_);
  DropLocked();
  dst_.clear();
  return rt::Error();
}

void UnixStreamClient::Reset() {
  std::lock_guard<std::mutex> l(mux_);
  DropLocked();
}

WriteResult UnixStreamClient::Write(std::string_view buf) {
  std::lock_guard<std::mutex> l(mux_);
  if (conn_ < 0) {
    if (dst_.empty()) return {0, rt::Error::New("UnixClient.Write: closed")};
    rt::Error cause;
    conn_ = Connect(dst_, &cause);
    if (conn_ < 0) return {0, rt::Error::WithCause("UnixClient.Write: cannot connect", cause)};
  }
  // An empty buffer skips the loop and succeeds once connected, so the sender can probe an address
  // without sending a byte.
  size_t done = 0;
  rt::Error err;
  while (done < buf.size()) {
    // MSG_NOSIGNAL: a vanished aggregator is a write error, not SIGPIPE.
    ssize_t n = ::send(conn_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("write", dst_, errno);
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (err || done < buf.size()) {
    // After a partial write the peer holds a cut-off piece, and a new connection keeps the next
    // buffer from being read as its continuation.
    DropLocked();
    if (!err) {
      err = rt::Errorf("UnixClient.Write: Write returned with nr=%d for write len=%d", done,
                       buf.size());
    }
  }
  return {done, err};
}

rt::Result<std::unique_ptr<Client>> UnixClient(std::string_view address) {
  return std::unique_ptr<Client>(new UnixStreamClient(std::string(address)));
}

}  // namespace qx::aggregator
