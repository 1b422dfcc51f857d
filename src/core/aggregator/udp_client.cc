/*
 * Turns "host:port" text into a bound datagram socket with a stored destination. The factory does
 * the steps that depend on the address: it splits the text, resolves it, picks one result and
 * binds a local socket of the same family. After that a write only needs the descriptor and the
 * stored destination, and closing makes later writes fail with an error.
 */
#include "core/aggregator/udp_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "rt/fmt.h"

namespace qx::aggregator {

namespace {

rt::Error SysError(std::string_view op, int err) {
  return rt::Errorf("%s: %s", op, std::strerror(err));
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6]:port"; the host may be empty.
rt::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return rt::Errorf("address %s: %s", address, why); };
  // The last colon starts the port, so "[::1]:80" gives the host "[::1]" and the port "80".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // "[::1" is cut at its last colon into "[:" and "1", and fails here.
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 address without brackets, such as "::1", leaves a colon in the host and is refused.
    return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket");
  // Only all-digit ports are checked here; a service name is left to the lookup. Testing the
  // length first keeps std::stoul to five digits, so it cannot overflow: "65535" passes and
  // "65536" fails.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos &&
      (port.size() > 5 || std::stoul(std::string(port)) > 65535)) {
    return fail("invalid port");
  }
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace

UdpClient::~UdpClient() { Close(); }

rt::Error UdpClient::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing instead of closing a number the
    // system may have given out again.
    fd_ = -1;
  }
  return rt::Error();
}

WriteResult UdpClient::Write(std::string_view buf) {
  if (fd_ < 0) return {0, rt::Error::New("use of closed network connection")};
  ssize_t n;
  do {
    n = ::sendto(fd_, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&dst_),
                 dst_len_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, SysError("write udp", errno)};
  return {static_cast<size_t>(n), rt::Error()};
}

rt::Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "udp4") {
    family = AF_INET;
  } else if (network == "udp6") {
    family = AF_INET6;
  } else if (network != "udp") {
    return rt::Errorf("unknown network %s", network);
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // Without AI_PASSIVE a null host resolves to the loopback address, which is how an empty host
  // comes to mean this machine.
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(),
                         hp->port.empty() ? "0" : hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    return rt::Errorf("lookup %s: %s", address,
                      rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  // Prefer an IPv4 destination, as the aggregator listens on IPv4 by default.
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  std::unique_ptr<UdpClient> c(new UdpClient());
  std::memcpy(&c->dst_, pick->ai_addr, pick->ai_addrlen);
  c->dst_len_ = pick->ai_addrlen;
  // Copied out because `pick` points into the list that is freed next.
  int pick_family = pick->ai_family;
  ::freeaddrinfo(res);

  // The local end: any interface, a port the system chooses.
  c->fd_ = ::socket(pick_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return SysError("listen udp :0", errno);
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(pick_family);
  socklen_t local_len = pick_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(c->fd_, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    // The message takes errno before `c` is destroyed, and its destructor then closes the socket.
    return SysError("listen udp :0", errno);
  }
  return std::unique_ptr<Client>(std::move(c));
}

}  // namespace qx::aggregator
