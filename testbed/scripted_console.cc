/*
 * Runs one acceptor thread and one thread per connection, which handles start-up and then loops
 * over queries until the client leaves or sends a malformed length. Answers come from a map that
 * Set fills, and received texts are kept beside it; one mutex guards both, along with the lists of
 * connections and threads. Replies are built as whole strings before they are written. Shutdown
 * has a fixed order: acceptor, connections, threads, descriptors.
 */
#include "testbed/scripted_console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace qx::testbed {

namespace {

constexpr uint32_t kSslRequest = 80877103;
constexpr uint32_t kGssRequest = 80877104;

// TCP may deliver fewer bytes than asked, hence the loop. End of stream counts as failure even
// after a partial read; n of 0 succeeds without reading.
bool ReadFull(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void PutInt32(std::string* s, uint32_t v) {
  v = htonl(v);
  s->append(reinterpret_cast<const char*>(&v), 4);
}
void PutInt16(std::string* s, uint16_t v) {
  v = htons(v);
  s->append(reinterpret_cast<const char*>(&v), 2);
}

// One backend message: type, length, body.
std::string Message(char type, const std::string& body) {
  std::string m(1, type);
  // The length counts its own four bytes but not the type: the body "I" gives 5.
  PutInt32(&m, static_cast<uint32_t>(body.size() + 4));
  return m + body;
}

std::string Cstr(const std::string& s) { return s + '\0'; }

std::string ReadyForQuery() { return Message('Z', "I"); }

std::string Answer(const ScriptedAnswer& a) {
  std::string out;
  if (!a.error.empty()) {
    // Each field is a code letter and a NUL-terminated string; the extra NUL at the end closes the
    // field list.
    std::string body = "SERROR" + std::string(1, '\0') + "VERROR" + std::string(1, '\0') +
                       "C08P01" + std::string(1, '\0') + "M" + Cstr(a.error) + '\0';
    return Message('E', body) + ReadyForQuery();
  }
  std::string desc;
  PutInt16(&desc, static_cast<uint16_t>(a.columns.size()));
  for (const auto& c : a.columns) {
    desc += Cstr(c);
    PutInt32(&desc, 0);       // table
    PutInt16(&desc, 0);       // attribute
    PutInt32(&desc, 25);      // text
    PutInt16(&desc, 0xffff);  // variable length
    PutInt32(&desc, 0xffffffff);
    PutInt16(&desc, 0);  // text format
  }
  out += Message('T', desc);
  for (const auto& row : a.rows) {
    std::string d;
    PutInt16(&d, static_cast<uint16_t>(row.size()));
    for (const auto& v : row) {
      if (!v) {
        // Length -1 marks NULL and no bytes follow, unlike an empty string, whose length is 0.
        PutInt32(&d, 0xffffffff);
      } else {
        PutInt32(&d, static_cast<uint32_t>(v->size()));
        d += *v;
      }
    }
    out += Message('D', d);
  }
  out += Message('C', Cstr("SHOW"));
  return out + ReadyForQuery();
}

}  // namespace

ScriptedConsole::ScriptedConsole() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Port 0 was bound, so the system chose a free one; getsockname tells which.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(listen_fd_, 16);
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptedConsole::~ScriptedConsole() {
  // Once the acceptor is joined, conns_ and threads_ no longer grow, so the last two loops can
  // walk them without the lock.
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Wakes threads blocked in read. The descriptors are closed only after the joins, so no thread
    // can touch a number the system has reused.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int c : conns_) ::close(c);
  ::close(listen_fd_);
}

void ScriptedConsole::Set(const std::string& query, ScriptedAnswer answer) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[query] = std::move(answer);
}

std::vector<std::string> ScriptedConsole::Queries() const {
  std::lock_guard<std::mutex> l(mu_);
  return queries_;
}

void ScriptedConsole::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

void ScriptedConsole::Serve(int fd) {
  // Start-up: refuse encryption requests, accept any start-up packet.
  for (;;) {
    uint32_t len = 0, code = 0;
    if (!ReadFull(fd, &len, 4) || !ReadFull(fd, &code, 4)) return;
    len = ntohl(len), code = ntohl(code);
    if (len < 8 || len > 10000) return;
    std::string rest(len - 8, '\0');
    if (!ReadFull(fd, rest.data(), rest.size())) return;
    if (code == kSslRequest || code == kGssRequest) {
      // The refusal is a bare byte, not a framed message; the client may then send its start-up
      // packet on the same connection.
      if (!WriteFull(fd, "N")) return;
      continue;
    }
    break;
  }
  // Code 0 means authentication succeeded. The explicit size is needed because a literal starting
  // with NUL would otherwise become an empty string.
  std::string hello = Message('R', std::string("\0\0\0\0", 4));
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"server_version", "1.99.0"},
                             {"client_encoding", "UTF8"},
                             {"server_encoding", "UTF8"},
                             {"standard_conforming_strings", "on"},
                             {"integer_datetimes", "on"}}) {
    hello += Message('S', Cstr(k) + Cstr(v));
  }
  std::string key;
  PutInt32(&key, 1);
  PutInt32(&key, 2);
  hello += Message('K', key) + ReadyForQuery();
  if (!WriteFull(fd, hello)) return;
  for (;;) {
    char type = 0;
    uint32_t len = 0;
    if (!ReadFull(fd, &type, 1) || !ReadFull(fd, &len, 4)) return;
    len = ntohl(len);
    if (len < 4 || len > (1u << 24)) return;
    std::string body(len - 4, '\0');
    if (!ReadFull(fd, body.data(), body.size())) return;
    if (type == 'X') return;
    ScriptedAnswer a;
    if (type != 'Q') {
      a.error = "only simple queries";
    } else {
      // The body of a simple query ends in a NUL; c_str() drops it so that the text matches the
      // key given to Set.
      std::string q(body.c_str());
      // Held only for the lookup and copy, so a slow client cannot block Set or Queries while its
      // answer is written.
      std::lock_guard<std::mutex> l(mu_);
      queries_.push_back(q);
      auto it = answers_.find(q);
      if (it == answers_.end()) {
        a.error = "invalid command '" + q + "', use SHOW HELP;";
      } else {
        a = it->second;
      }
    }
    if (!WriteFull(fd, Answer(a))) return;
  }
}

}  // namespace qx::testbed
