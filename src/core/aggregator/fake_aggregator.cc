/*
 * Plays the aggregator's receiving side for tests, on a UDP or Unix-domain stream socket. A Listen
 * function binds the socket and starts one thread, which polls, receives and passes each datagram
 * or reassembled frame to Add. Add gives it to the handler if one is set, or else stores it and
 * wakes WaitForPackets. The mutex guards the packets and the handler, while flags carry stop and
 * drop requests to the thread. Decode is independent of the sockets and parses one binary datagram
 * strictly.
 */
#include "core/aggregator/fake_aggregator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "rt/fmt.h"

namespace qx::aggregator::fake {

namespace {

// The cast to uint8_t keeps bytes above 127 from being sign-extended into the result. The caller
// checks that the range lies inside b.
uint64_t GetBE(std::string_view b, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

// Reads errno, so it has to be called directly after the failed system call.
rt::Error SysError(std::string_view op) { return rt::Errorf("%s: %s", op, std::strerror(errno)); }

}  // namespace

rt::Result<Datagram> Decode(std::string_view b) {
  if (b.size() < 16) return rt::Errorf("datagram of %d bytes is shorter than its header", b.size());
  Datagram d;
  d.length = static_cast<uint16_t>(GetBE(b, 0, 2));
  d.count = static_cast<uint16_t>(GetBE(b, 2, 2));
  d.host = GetBE(b, 4, 8);
  d.timestamp = static_cast<uint32_t>(GetBE(b, 12, 4));
  // The buffer must hold exactly one datagram: its length field has to equal the byte count, and
  // the records must end on the last byte.
  if (d.length != b.size()) return rt::Errorf("length field %d for %d bytes", d.length, b.size());
  size_t off = 16;
  for (int i = 0; i < d.count; ++i) {
    // The fixed 10 bytes are checked before the name length is read from them, and the name is
    // checked once its length is known. A 52-byte datagram with names of 1, 2 and 3 bytes moves
    // off through 16, 27, 39 and 52.
    if (off + 10 > b.size()) return rt::Errorf("record %d truncated", i);
    Point p;
    p.value = std::bit_cast<double>(GetBE(b, off, 8));
    p.type = b[off + 8];
    size_t len = static_cast<uint8_t>(b[off + 9]);
    if (off + 10 + len > b.size()) return rt::Errorf("name of record %d truncated", i);
    p.name.assign(b.substr(off + 10, len));
    d.points.push_back(std::move(p));
    off += 10 + len;
  }
  if (off != b.size()) return rt::Errorf("%d bytes after the last record", b.size() - off);
  return d;
}

rt::Result<std::unique_ptr<FakeAggregator>> FakeAggregator::ListenUdp(std::string_view address) {
  std::string addr(address);
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return rt::Error::New("no port");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return rt::Error::New("not an IPv4 address");
  }
  std::unique_ptr<FakeAggregator> f(new FakeAggregator());
  f->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (f->fd_ < 0) return SysError("socket");
  // Room for bursts: the loops may send thousands of datagrams at once.
  int size = 32 << 20;
  // SO_RCVBUFFORCE may exceed the system's limit but needs a privilege. Without it, plain
  // SO_RCVBUF asks for the same size and the kernel caps it.
  if (::setsockopt(f->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(f->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::bind(f->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SysError("bind");
  // With port 0 the kernel picks a free port at bind, so the real one is read back for address().
  socklen_t len = sizeof sa;
  ::getsockname(f->fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  f->address_ = addr.substr(0, colon) + ":" + std::to_string(ntohs(sa.sin_port));
  // Started last, when the fields the thread reads are set. The raw pointer stays valid when the
  // unique_ptr is moved, and the destructor joins the thread before the object goes.
  f->thread_ = std::thread([p = f.get()] { p->RunUdp(); });
  return f;
}

rt::Result<std::unique_ptr<FakeAggregator>> FakeAggregator::ListenUnix(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Refusing an equal size leaves room for the terminating zero, which the zeroed struct supplies.
  if (path.size() >= sizeof sa.sun_path) return rt::Error::New("path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  std::unique_ptr<FakeAggregator> f(new FakeAggregator());
  f->unix_ = true;
  f->address_ = std::string(path);
  f->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->fd_ < 0) return SysError("socket");
  ::unlink(f->address_.c_str());
  // Bind fails if the path already exists, which is why a leftover socket file is removed first.
  if (::bind(f->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return SysError("bind");
  if (::listen(f->fd_, 16) != 0) return SysError("listen");
  f->thread_ = std::thread([p = f.get()] { p->RunUnix(); });
  return f;
}

FakeAggregator::~FakeAggregator() {
  // The thread sees the flag after at most one 20 ms poll and any work in progress. The descriptor
  // is closed only after the join, so the thread cannot poll a closed one.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (unix_) ::unlink(address_.c_str());
}

void FakeAggregator::Add(std::string bytes) {
  Packet p{std::move(bytes), std::chrono::system_clock::now()};
  std::lock_guard<std::mutex> l(mu_);
  // The handler runs under mu_, so it must not call Packets, PacketCount or SetHandler, which lock
  // it again. Packets it receives are not stored and do not count for WaitForPackets.
  if (handler_) {
    handler_(p);
    return;
  }
  packets_.push_back(std::move(p));
  cv_.notify_all();
}

void FakeAggregator::SetHandler(std::function<void(const Packet&)> handler) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(handler);
}

void FakeAggregator::RunUdp() {
  std::string buf(65536, '\0');
  while (!stop_) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // Zero is a valid result here, an empty datagram, and is recorded. On the stream side it means
    // the peer has closed.
    if (n >= 0) Add(buf.substr(0, static_cast<size_t>(n)));
  }
}

void FakeAggregator::RunUnix() {
  struct Conn {
    int fd;
    std::string pending;
  };
  std::vector<Conn> conns;
  char buf[65536];
  while (!stop_) {
    // Taking the request clears the flag, which releases DropConnections. Unfinished frames are
    // discarded with their connections.
    if (drop_.exchange(false)) {
      for (Conn& c : conns) ::close(c.fd);
      conns.clear();
    }
    // Entry 0 is the listening socket, so conns[i] belongs to pfds[i + 1].
    std::vector<pollfd> pfds{{fd_, POLLIN, 0}};
    for (const Conn& c : conns) pfds.push_back({c.fd, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
    // Only the connections that were polled; new ones are accepted after.
    for (size_t i = pfds.size() - 1; i-- > 0;) {
      if (!(pfds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[i];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c.fd);
        // The loop runs from the last index down, so erasing here does not shift the connections
        // still to be visited.
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      c.pending.append(buf, static_cast<size_t>(n));
      // Frames back to back, each starting with its own length.
      while (c.pending.size() >= 2) {
        size_t len = GetBE(c.pending, 0, 2);
        if (len < 16) {  // not a frame: keep the bytes for the test to see
          Add(std::move(c.pending));
          c.pending.clear();
          break;
        }
        // An incomplete frame waits for more data: with length 16 and 10 bytes received, nothing
        // is added until the other 6 arrive.
        if (c.pending.size() < len) break;
        Add(c.pending.substr(0, len));
        c.pending.erase(0, len);
      }
    }
    if (pfds[0].revents & POLLIN) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        conns.push_back({c, ""});
        ++connections_;
      }
    }
  }
  for (Conn& c : conns) ::close(c.fd);
}

std::vector<Packet> FakeAggregator::Packets() const {
  std::lock_guard<std::mutex> l(mu_);
  return packets_;
}

size_t FakeAggregator::PacketCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return packets_.size();
}

// Returns true at once if enough packets are already stored, and false if the timeout passes
// first.
bool FakeAggregator::WaitForPackets(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return packets_.size() >= n; });
}

// For a Unix-domain listener only, because RunUnix is what clears the flag this waits on.
void FakeAggregator::DropConnections() {
  drop_ = true;
  while (drop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Counts the connections accepted so far, and dropping them does not lower it.
int FakeAggregator::Connections() const { return connections_; }

}  // namespace qx::aggregator::fake
