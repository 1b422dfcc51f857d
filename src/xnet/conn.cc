/*
 * Implements Conn over a connected TCP socket, with helpers for error texts and whole-buffer
 * transfers. Reads and writes first poll in Wait until the socket is ready or the absolute
 * deadline passes, then call recv or send, repeating after interruptions. Deadlines and the closed
 * flag are atomics shared by the reader, the writer and whoever closes the connection. A passed
 * deadline yields an error carrying kTimeoutCode, which IsTimeout finds even beneath wrapping
 * errors.
 */
#include "xnet/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "xnet/addr.h"

namespace qx::xnet {
namespace {

std::string SockAddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string ip = GetIPStr(buf);
    if (ip.find(':') == std::string::npos) return ip + ":" + std::to_string(ntohs(a->sin6_port));
    return "[" + ip + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

// Deadline{} is the clock's epoch and so becomes 0, the value that Wait takes as no deadline.
int64_t ToNanos(Deadline t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

class TCPConn : public Conn {
 public:
  // Takes ownership of fd. Both address texts are captured now because error messages still need
  // them after the socket has gone.
  explicit TCPConn(int fd) : fd_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockAddrText(ss);
    // getsockname overwrote len with the size it used, so it is set back to the full buffer.
    len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = SockAddrText(ss);
  }
  ~TCPConn() override { (void)Close(); }

  rt::Result<size_t> Read(std::span<char> buf) override {
    if (closed_.load()) return OpError("read", "use of closed network connection");
    for (;;) {
      if (rt::Error err = Wait(POLLIN, read_deadline_.load(), "read")) return err;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      // recv returns 0 both at the end of the stream and for an empty buffer; just the former is
      // kEOF.
      if (n == 0) return buf.empty() ? rt::Result<size_t>(size_t{0}) : rt::Result<size_t>(kEOF);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (closed_.load()) return OpError("read", "use of closed network connection");
      return OpError("read", ErrnoText(errno));
    }
  }

  rt::Result<size_t> Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_.load()) return OpError("write", "use of closed network connection");
      if (rt::Error err = Wait(POLLOUT, write_deadline_.load(), "write")) return err;
      // MSG_DONTWAIT keeps a large write from blocking inside send beyond its deadline: it sends
      // what fits and the loop waits again for the rest. MSG_NOSIGNAL turns a write to a broken
      // connection into EPIPE instead of SIGPIPE.
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return OpError("write", ErrnoText(errno));
    }
    return done;
  }

  rt::Error Close() override {
    // The exchange lets one caller alone reach the shutdown. A repeated Close is an error, except
    // after Release, where fd_ is -1 and there is nothing left to close.
    if (closed_.exchange(true)) {
      return fd_ < 0 ? rt::Error() : OpError("close", "use of closed network connection");
    }
    if (fd_ < 0) return rt::Error();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    return rt::Error();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  rt::Error SetDeadline(Deadline t) override {
    read_deadline_ = ToNanos(t);
    write_deadline_ = ToNanos(t);
    return rt::Error();
  }
  rt::Error SetReadDeadline(Deadline t) override {
    read_deadline_ = ToNanos(t);
    return rt::Error();
  }
  rt::Error SetWriteDeadline(Deadline t) override {
    write_deadline_ = ToNanos(t);
    return rt::Error();
  }
  int fd() const override { return closed_.load() ? -1 : fd_; }
  // Setting closed_ makes later reads and writes fail, and the destructor leaves the descriptor
  // alone.
  int Release() override {
    int fd = fd_;
    fd_ = -1;
    closed_ = true;
    return fd;
  }

 private:
  rt::Error OpError(std::string_view op, std::string_view what) const {
    return rt::Error::New(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " +
                          std::string(what));
  }

  // Waits until the socket is ready or the deadline (ns on the steady clock,
  // 0 for none) passes.
  rt::Error Wait(short events, int64_t deadline, std::string_view op) {
    for (;;) {
      int timeout_ms = -1;
      if (deadline != 0) {
        int64_t left = deadline - ToNanos(Clock::now());
        if (left <= 0)
          return rt::Error::WithCode(OpError(op, "i/o timeout"), std::string(kTimeoutCode));
        // Rounding up avoids polling with 0 ms when less than a millisecond is left. The cap of
        // 1000 ms makes a long timed wait recheck closed_ about once a second: 2.5 s is waited as
        // 1000, 1000 and about 500 ms.
        timeout_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1000));
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout_ms);
      // Readiness includes error and hang-up conditions; the recv or send that follows reports
      // them.
      if (r > 0) return rt::Error();
      if (r < 0 && errno != EINTR) return OpError(op, ErrnoText(errno));
      if (closed_.load()) return OpError(op, "use of closed network connection");
    }
  }

  int fd_;
  std::string local_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
};

}  // namespace

const rt::Error kEOF = rt::Error::New("EOF");

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "Connection refused" loses its capital, but a text that opens with two capitals, such as an
  // acronym, is left as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool IsTimeout(const rt::Error& err) {
  for (rt::Error e = err; e; e = e.cause()) {
    if (e.code() == kTimeoutCode) return true;
  }
  return false;
}

// An end of stream before the first byte is passed on as kEOF, so callers can tell a clean end
// from a message cut short. An empty buf succeeds without reading.
rt::Error ReadFull(Conn& c, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n.ok()) {
      if (got > 0 && n.error() == kEOF) return rt::Error::New("unexpected EOF");
      return n.error();
    }
    got += *n;
  }
  return rt::Error();
}

rt::Error WriteAll(Conn& c, std::string_view data) {
  auto n = c.Write(std::span<const char>(data.data(), data.size()));
  return n.ok() ? rt::Error() : n.error();
}

std::unique_ptr<Conn> NewTCPConn(int fd) { return std::make_unique<TCPConn>(fd); }

// Multiplying first keeps precision in the integer division: 3 ns gives 9 / 4 = 2 ns.
rt::Duration KeepAlivePeriod(rt::Duration dial_timeout) { return (3 * dial_timeout) / 4; }

}  // namespace qx::xnet
