// Stream connections and the agent's TCP dial.
//
// Conn is the small interface every dialer hands out (a TCP socket, or a
// socket carried through a SOCKS5 proxy). Errors from reads and writes that
// hit a deadline are marked so that IsTimeout recognises them; the end of
// the stream is kEOF. A Conn allows one reader and one writer at a time.
//
// Dial connects over TCP with a dial time-out and keep-alive of 3/4 of it.
// With a read/write time-out of more than 1 ns the connection comes wrapped
// (see timeout_conn.h): every read and write then runs under a deadline.
#ifndef QX_XNET_CONN_H_
#define QX_XNET_CONN_H_

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/duration.h"
#include "rt/error.h"

namespace qx::xnet {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline{} means none

extern const rt::Error kEOF;
// Code of errors that report a passed deadline.
inline constexpr std::string_view kTimeoutCode = "timeout";
bool IsTimeout(const rt::Error& err);

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at most buf.size() bytes; at least one byte, or an error (kEOF at
  // the end of the stream).
  virtual rt::Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of buf or fails.
  virtual rt::Result<size_t> Write(std::span<const char> buf) = 0;
  virtual rt::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual rt::Error SetDeadline(Deadline t) = 0;
  virtual rt::Error SetReadDeadline(Deadline t) = 0;
  virtual rt::Error SetWriteDeadline(Deadline t) = 0;
  // The socket underneath, -1 when closed.
  virtual int fd() const = 0;
  // Hands the socket to the caller, who closes it from now on.
  virtual int Release() = 0;
};

// The system's text for an errno value, in lower case as the platform's
// network errors read ("connection refused").
std::string ErrnoText(int err);

// Reads exactly buf.size() bytes.
rt::Error ReadFull(Conn& c, std::span<char> buf);
rt::Error WriteAll(Conn& c, std::string_view data);

// A connected TCP socket; closes it when destroyed.
std::unique_ptr<Conn> NewTCPConn(int fd);

// Connects to `address` ("host:port"; network "tcp", "tcp4" or "tcp6").
// The dial ends at the dial time-out, or earlier at `ctx_deadline` when one
// is given. Failures are logged at DEBUG and returned.
rt::Result<std::unique_ptr<Conn>> Dial(std::optional<Deadline> ctx_deadline,
                                       std::string_view network, std::string_view address,
                                       rt::Duration dial_timeout, rt::Duration rw_timeout);

// The keep-alive period for a dial time-out: (3 * timeout) / 4.
rt::Duration KeepAlivePeriod(rt::Duration dial_timeout);

}  // namespace qx::xnet

#endif  // QX_XNET_CONN_H_
