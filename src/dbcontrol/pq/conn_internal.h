// Pieces shared by the connection's dial and its statement path.
#ifndef QX_DBCONTROL_PQ_CONN_INTERNAL_H_
#define QX_DBCONTROL_PQ_CONN_INTERNAL_H_

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbcontrol/pq/conn.h"

namespace qx::pq {

struct Conn::Track {
  std::string head;  // "{conn:N (time) addr:host:port tout:1m20s}"
  bool closed = false;
};

namespace conn_internal {

using Clock = std::chrono::steady_clock;

// Serial of every connection that got through its dial (the first is 1),
// and the number of those still open; the log lines of connections show both.
extern std::atomic<uint32_t> conn_serial;
extern std::atomic<uint32_t> open_conns;

struct Deadline {
  Clock::time_point at;
  int RemainingMs() const;
};

// Polls `fd` until it is ready for `events` or `d` passes. 0 on time-out,
// -1 with errno on failure, otherwise the revents.
int PollUntil(int fd, short events, Deadline d);

std::string JoinHostPort(std::string_view host, std::string_view port);
std::string SockAddrText(const sockaddr* sa, socklen_t len);
// libpq's messages run over several lines; log lines and error texts want one.
std::string Flatten(std::string_view msg);
// strerror's text as the agent's errors write it ("connection refused").
std::string ErrnoText(int e);

}  // namespace conn_internal
}  // namespace qx::pq

#endif  // QX_DBCONTROL_PQ_CONN_INTERNAL_H_
