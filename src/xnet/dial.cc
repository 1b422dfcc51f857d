/*
 * Opens TCP connections under one absolute deadline that covers both name lookup and connecting.
 * Dial works out the deadline, DialTCP splits and resolves the address, and ConnectOne tries each
 * result in turn until one succeeds. The winning descriptor then gets keep-alive and, when a
 * read/write time-out is in force, linger and the time-out wrapper. Until NewTCPConn takes the
 * descriptor over, each failing path has to close it itself.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "rt/fmt.h"
#include "xnet/addr.h"
#include "xnet/conn.h"
#include "xnet/timeout_conn.h"
#include "xnet/url.h"

namespace qx::xnet {
namespace {

// An empty address is left out of the message, as for lookup failures. With timeout set the error
// carries the code that IsTimeout looks for.
rt::Error DialError(std::string_view network, std::string_view address, std::string_view what,
                    bool timeout = false) {
  rt::Error e = rt::Error::New("dial " + std::string(network) +
                               (address.empty() ? "" : " " + std::string(address)) + ": " +
                               std::string(what));
  return timeout ? rt::Error::WithCode(e, std::string(kTimeoutCode)) : e;
}

void SetKeepAlive(int fd, rt::Duration period) {
  // Whole seconds, rounded up, for both the idle time and the probe interval.
  int secs = static_cast<int>((period.count() + 999999999) / 1000000000);
  if (secs < 1) secs = 1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One connect attempt to a resolved address, ending at `deadline`.
rt::Result<int> ConnectOne(const addrinfo* ai, Deadline deadline, std::string_view network,
                           const std::string& addr_text) {
  // Non-blocking mode makes connect return at once with EINPROGRESS, so the wait can be bounded by
  // the deadline instead of the system's own limit.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return DialError(network, addr_text, std::string("socket: ") + ErrnoText(errno));
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // close may change errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return DialError(network, addr_text, std::string("connect: ") + ErrnoText(e));
  }
  // Skipped when connect succeeded at once.
  while (rc != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return DialError(network, addr_text, "i/o timeout", true);
    }
    pollfd p{fd, POLLOUT, 0};
    // The cast above truncates, so 1 ms is added: 1.7 ms left is counted as 1 and polled as 2.
    // Longer waits are cut into slices of at most a second, which also keeps the value within int.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (r < 0 && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return DialError(network, addr_text, std::string("poll: ") + ErrnoText(e));
    }
    // A slice that ran out or a signal isn't a failure; the top of the loop decides whether the
    // deadline has passed.
    if (r <= 0) continue;
    // The socket turns writable on failure as well as on success, and SO_ERROR tells which it was.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return DialError(network, addr_text, std::string("connect: ") + ErrnoText(err));
    }
    rc = 0;
  }
  // Back to blocking mode: users of the socket wait with deadlines of their own.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Lies far outside the small codes getaddrinfo returns, so the two can't be confused.
constexpr int kLookupTimedOut = 1 << 20;

// Resolves host and port, giving up at the deadline: a resolver that hangs
// must not hold a dial past its time-out. Names are looked up on a thread of
// their own, which finishes (and cleans up) by itself when the dial has
// stopped waiting; literal addresses are read at once.
int Lookup(const std::string& host, const std::string& port, const addrinfo& hints,
           Deadline deadline, addrinfo** res) {
  if (host.empty() || !GetIP(host).empty()) {
    return ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, res);
  }
  // State shared by the waiting dial and the lookup thread, guarded by mu. Either done or
  // abandoned is set, never both, and that decides who frees result: the caller after done, the
  // thread after abandoned.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* result = nullptr;
  };
  auto shared = std::make_shared<Shared>();
  // Everything is captured by value because the thread may outlive the call, and the shared_ptr
  // keeps the state alive for whichever side finishes last.
  std::thread([shared, host, port, hints] {
    addrinfo* r = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
    // Locked only after getaddrinfo returns; holding the mutex during the lookup would keep the
    // dial from waking at its deadline.
    std::lock_guard<std::mutex> l(shared->mu);
    if (shared->abandoned) {
      if (r != nullptr) ::freeaddrinfo(r);
      return;
    }
    shared->rc = rc;
    shared->result = r;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(shared->mu);
  // The wait returns with the mutex held, so the thread can't publish a result between the failed
  // check and the setting of abandoned.
  if (!shared->cv.wait_until(l, deadline, [&] { return shared->done; })) {
    shared->abandoned = true;
    return kLookupTimedOut;
  }
  *res = shared->result;
  return shared->rc;
}

rt::Result<int> DialTCP(std::string_view network, std::string_view address, Deadline deadline) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return DialError(network, address, "unknown network " + std::string(network));
  }
  auto hp = SplitNetAddr(address);
  if (!hp.ok()) return DialError(network, "", hp.error().message());
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Keeps getaddrinfo from looking up service names for the port.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = Lookup(host, port, hints, deadline, &res);
  // Handled apart from the other codes because gai_strerror doesn't know it, and res has not been
  // filled in.
  if (gai == kLookupTimedOut) {
    return DialError(network, "", "lookup " + host + ": i/o timeout", true);
  }
  if (gai != 0) {
    std::string why = gai == EAI_NONAME || gai == EAI_NODATA ? "no such host" : gai_strerror(gai);
    if (gai == EAI_SERVICE)
      return DialError(network, "",
                       "lookup " + std::string(network) + "/" + port + ": unknown port");
    return DialError(network, "", "lookup " + host + ": " + why);
  }
  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) addrs.push_back(ai);
  rt::Error first;
  // Addresses are tried one after the other (no racing of IPv4 against
  // IPv6); each gets an equal share of the time left, at least 2 seconds.
  for (size_t i = 0; i < addrs.size(); ++i) {
    Deadline now = Clock::now();
    if (now >= deadline) {
      if (!first) first = DialError(network, address, "i/o timeout", true);
      break;
    }
    // The share is worked out afresh for each address, so time that a quick failure didn't use
    // passes to the rest. With 9 s left and 3 addresses the first gets 3 s; if it is refused at
    // once, the second gets about 4.5 s.
    auto share = (deadline - now) / static_cast<int64_t>(addrs.size() - i);
    // With 3 s left and 2 addresses the share of 1.5 s is raised to 2 s, leaving about 1 s for the
    // other. The overall deadline still caps it.
    Deadline attempt = share < std::chrono::seconds(2)
                           ? std::min(deadline, now + std::chrono::seconds(2))
                           : now + share;
    char ip[INET6_ADDRSTRLEN] = "";
    std::string addr_text;
    if (addrs[i]->ai_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(addrs[i]->ai_addr);
      inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(addrs[i]->ai_addr);
      inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    }
    addr_text = JoinNetAddr(ip, port);
    auto fd = ConnectOne(addrs[i], attempt, network, addr_text);
    if (fd.ok()) {
      ::freeaddrinfo(res);
      return fd;
    }
    // The first failure is the one reported, however many addresses follow.
    if (!first) first = fd.error();
  }
  ::freeaddrinfo(res);
  return first ? first : DialError(network, address, "no suitable address found");
}

}  // namespace

rt::Result<std::unique_ptr<Conn>> Dial(std::optional<Deadline> ctx_deadline,
                                       std::string_view network, std::string_view address,
                                       rt::Duration dial_timeout, rt::Duration rw_timeout) {
  // No dial time-out: the system's own connect time-out still applies.
  Deadline deadline = dial_timeout > rt::Duration(0) ? Clock::now() + dial_timeout
                                                     : Clock::now() + std::chrono::hours(24);
  // The context deadline can shorten the dial but not extend it.
  if (ctx_deadline && *ctx_deadline < deadline) deadline = *ctx_deadline;
  auto fd = DialTCP(network, address, deadline);
  if (!fd.ok()) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx_deadline.has_value(), network, address,
                dial_timeout, rw_timeout, fd.error().message());
    return fd.error();
  }
  SetKeepAlive(*fd, dial_timeout > rt::Duration(0) ? KeepAlivePeriod(dial_timeout)
                                                   : std::chrono::seconds(15));
  // From here conn owns the descriptor and closes it on destruction.
  std::unique_ptr<Conn> conn = NewTCPConn(*fd);
  if (rw_timeout <= rt::Duration(1)) return conn;
  // Unsent data may hold up the close for as long as an operation may take.
  linger lg{1, static_cast<int>(std::max<int64_t>(
                   1, std::chrono::duration_cast<std::chrono::seconds>(rw_timeout).count()))};
  ::setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // The wrapper is given the address as the caller wrote it, not the resolved one.
  return WrapWithTimeout(std::move(conn), address, rw_timeout);
}

}  // namespace qx::xnet
