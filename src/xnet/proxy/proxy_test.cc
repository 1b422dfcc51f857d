/*
 * Exercises proxy URLs, selection from the environment, the bypass list and the SOCKS5 exchange.
 * Recorder takes the place of a forward dialer, so tests can check which address would be dialed
 * without opening a socket. FakeSocks plays scripted bytes on a loopback port, which lets tests
 * feed odd replies and compare the exact bytes sent; MicrosocksTest repeats the connect against a
 * real server. Tests that change the environment or the process-wide direct dialer use EnvTest,
 * which puts the dialer back afterwards.
 */
#include "xnet/proxy/proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testbed/child.h"
#include "testbed/proxies.h"

namespace qx::proxy {
namespace {

using ::testing::HasSubstr;

// Remembers where it was asked to dial, and fails.
class Recorder : public Dialer {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  rt::Result<std::unique_ptr<xnet::Conn>> Dial(std::string_view network,
                                               std::string_view address) override {
    last = std::string(network) + " " + std::string(address);
    // The error text is the recorder's name, so a test can tell from the message alone which
    // dialer was used.
    return rt::Error::New(name_);
  }
  std::string last;

 private:
  std::string name_;
};

std::string DialError(const std::shared_ptr<Dialer>& d, std::string_view addr) {
  auto c = d->Dial("tcp", addr);
  return c.ok() ? "" : c.error().message();
}

TEST(ProxyTest, FromURL) {
  auto rec = std::make_shared<Recorder>("forward");
  auto from = [&](std::string_view text) {
    auto u = xnet::ParseURL(text);
    EXPECT_TRUE(u.ok()) << text;
    return FromURL(&*u, rec);
  };
  auto d = from("socks5://proxyhost");
  ASSERT_TRUE(d.ok());
  // The destination is db:5432, yet the forward dialer is asked for the proxy itself, with port
  // 1080 filled in.
  EXPECT_EQ(DialError(*d, "db:5432"), "forward");
  EXPECT_EQ(rec->last, "tcp proxyhost:1080");
  d = from("socks://u:p@[::1]:1081");
  ASSERT_TRUE(d.ok());
  DialError(*d, "db:5432");
  EXPECT_EQ(rec->last, "tcp [::1]:1081");

  EXPECT_EQ(from("socks5://proxyhost:0").error().message(), "proxy: invalid port in proxyhost:0");
  EXPECT_EQ(from("socks5://proxyhost:65536").error().message(),
            "proxy: invalid port in proxyhost:65536");
  // The bad port is reported even though http is no SOCKS scheme, so the port check has to come
  // before the scheme check.
  EXPECT_EQ(from("http://proxyhost:0").error().message(), "proxy: invalid port in proxyhost:0");
  EXPECT_EQ(from("ftp://proxyhost").error().message(), "proxy: unknown scheme: ftp");
  EXPECT_EQ(from("socks5:opaque").error().message(), "proxy: invalid URL");
  // ParseURL accepts an empty port, since AllDigits is true of empty text; FromURL is the one that
  // refuses it.
  EXPECT_EQ(from("socks5://proxyhost:").error().message(), "proxy: invalid Host proxyhost:");
  EXPECT_EQ(FromURL(nullptr, rec).error().message(), "proxy: invalid URL");
}

class EnvTest : public ::testing::Test {
 protected:
  // Clears the variables first, so settings of the machine running the tests cannot leak in, then
  // swaps in a recorder for the process-wide direct dialer. The old dialer is saved before the
  // swap so that TearDown can restore it for later tests.
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    direct_ = std::make_shared<Recorder>("direct");
    saved_ = Direct();
    SetDirect(direct_);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    SetDirect(saved_);
  }
  static constexpr const char* kVars[] = {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY",
                                          "no_proxy"};
  std::shared_ptr<Recorder> direct_;
  std::shared_ptr<Dialer> saved_;
};

TEST_F(EnvTest, Variables) {
  // Compares pointers: with nothing set, the result must be the direct dialer itself and not a
  // wrapper around it.
  EXPECT_EQ(FromEnvironment(), direct_);

  setenv("SOCKS_SERVER", "proxyhost:1081", 1);
  auto d = FromEnvironment();
  ASSERT_NE(d, direct_);
  DialError(d, "db:1");
  EXPECT_EQ(direct_->last, "tcp proxyhost:1081");
  unsetenv("SOCKS_SERVER");

  setenv("ALL_PROXY", "http://webproxy:3128", 1);
  setenv("all_proxy", "socks5://sockshost:9050", 1);
  d = FromEnvironment();
  DialError(d, "db:1");
  EXPECT_EQ(direct_->last, "tcp sockshost:9050");

  unsetenv("all_proxy");
  EXPECT_EQ(FromEnvironment(), direct_);  // only an HTTP proxy: not ours

  setenv("all_proxy", "socks5://sockshost:9050", 1);
  setenv("no_proxy", "db.lan", 1);
  d = FromEnvironment();
  auto* per_host = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(per_host, nullptr);
  EXPECT_EQ(per_host->DialerForRequest("db.lan"), direct_.get());
  // Emptied so that the next check cannot pass on the value left by the earlier dial, which was
  // the same "tcp sockshost:9050".
  direct_->last.clear();
  DialError(d, "other:1");
  EXPECT_EQ(direct_->last, "tcp sockshost:9050");
}

TEST(PerHostTest, NoProxyList) {
  auto def = std::make_shared<Recorder>("def");
  auto bypass = std::make_shared<Recorder>("bypass");
  PerHost ph(def, bypass);
  // Mixes the four item kinds with stray spaces, an empty item and a malformed network. ".dot.lan"
  // lacks the star, so it is kept as an exact host name: ".dot.lan" itself matches and "x.dot.lan"
  // does not.
  ph.AddFromString("10.0.0.0/8, ::1 , *.inner.lan., db.lan ,bad/cidr,,.dot.lan");
  for (const char* host : {"10.1.2.3", "::1", "inner.lan", "a.inner.lan", "db.lan", ".dot.lan"}) {
    EXPECT_EQ(ph.DialerForRequest(host), bypass.get()) << host;
  }
  for (const char* host :
       {"sub.db.lan", "192.168.1.1", "11.0.0.1", "x.dot.lan", "DB.lan", "::2", "bad"}) {
    EXPECT_EQ(ph.DialerForRequest(host), def.get()) << host;
  }
  PerHost mapped(def, bypass);
  mapped.AddFromString("::ffff:10.0.0.1");
  EXPECT_EQ(mapped.DialerForRequest("10.0.0.1"), bypass.get());
  EXPECT_EQ(DialError(std::make_shared<PerHost>(def, bypass), "noport"),
            "address noport: missing port in address");
}

// A one-connection SOCKS5 server that plays a script of bytes.
class FakeSocks {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns.
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then writes
  // back into a.
  explicit FakeSocks(std::function<void(FakeSocks&, int)> script) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The thread starts in the constructor body, when received is already constructed even though
    // it is declared after thread_.
    thread_ = std::thread([this, script] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      script(*this, c);
      ::close(c);
    });
  }
  ~FakeSocks() {
    Join();
    ::close(fd_);
  }
  // What the script read, once it has finished.
  const std::string& Received() {
    // Joining first also orders the script's writes to received before this read, which therefore
    // needs no lock.
    Join();
    return received;
  }
  // Can be called repeatedly: after the first join the thread is no longer joinable, so Received
  // and the destructor may both use it. It waits for a running script, so the client must have
  // sent what the script reads or closed its end.
  void Join() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  const std::string& addr() const { return addr_; }

  // Returns fewer than n bytes if the peer closes early, and adds what it got to received either
  // way.
  std::string Read(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    received += out;
    return out;
  }
  static void Write(int fd, std::string_view bytes) {
    (void)!::write(fd, bytes.data(), bytes.size());
  }

 private:
  int fd_;
  std::string addr_;
  std::thread thread_;
  std::string received;  // bytes read by the script helpers
};

// Builds strings that may hold zero bytes, where a plain C string literal would be cut short, and
// values up to 255.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

struct OddCase {
  const char* name;
  std::string greeting_reply;
  std::string connect_reply;  // empty: the script stops after the greeting
  std::string want;           // error text after "proxy: SOCKS5 proxy at ADDR", or full text
};

TEST(Socks5Test, OddReplies) {
  // The replies hold version and method, then version, reply code, a reserved byte and the address
  // type. Code 12 lies past the end of kReplyText, and method 1 in "ok domain" passes because the
  // dialer acts only on 255 and 2.
  const OddCase cases[] = {
      {"version", B({4, 0}), "", " has unexpected version 4"},
      {"no acceptable", B({5, 255}), "", " requires authentication"},
      {"refused", B({5, 0}), B({5, 5, 0, 1}), " failed to connect: connection refused"},
      {"unknown code", B({5, 0}), B({5, 12, 0, 1}), " failed to connect: unknown error"},
      {"bad type", B({5, 0}), B({5, 0, 0, 9}),
       "proxy: got unknown address type 9 from SOCKS5 proxy at "},
      {"short greeting", B({5}), "", "proxy: failed to read greeting from SOCKS5 proxy at "},
      {"ok domain", B({5, 1}), B({5, 0, 0, 3, 2, 'a', 'b', 0, 80}), ""},
      {"ok v6", B({5, 0}), B({5, 0, 0, 4}) + std::string(16, '\0') + B({0, 80}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks srv([&](FakeSocks& self, int fd) {
      self.Read(fd, 3);
      FakeSocks::Write(fd, c.greeting_reply);
      if (c.connect_reply.empty()) return;
      self.Read(fd, 4 + 1 + 2 + 4);  // the connect request for "db.x:5432"
      FakeSocks::Write(fd, c.connect_reply);
    });
    auto d = NewSOCKS5(srv.addr(), Auth{}, Direct());
    auto conn = d->Dial("tcp", "db.x:5432");
    if (c.want.empty()) {
      EXPECT_TRUE(conn.ok()) << conn.error().message();
      continue;
    }
    ASSERT_FALSE(conn.ok());
    std::string want =
        c.want[0] == ' ' ? "proxy: SOCKS5 proxy at " + srv.addr() + c.want : c.want + srv.addr();
    // A prefix match, because read failures append the connection's own error text after the proxy
    // address.
    EXPECT_THAT(conn.error().message(), ::testing::StartsWith(want));
  }
}

TEST(Socks5Test, GreetingAuthAndAddressBytes) {
  // A 256-byte user name cannot be sent: only "no authentication" is offered.
  {
    FakeSocks srv([&](FakeSocks& self, int fd) {
      self.Read(fd, 3);
      FakeSocks::Write(fd, B({5, 255}));
    });
    auto d = NewSOCKS5(srv.addr(), Auth{std::string(256, 'u'), "p"}, Direct());
    EXPECT_FALSE(d->Dial("tcp", "h:1").ok());
    EXPECT_EQ(srv.Received().substr(0, 3), B({5, 1, 0}));
  }
  // Method 2 chosen: user and password go out; a rejection is reported.
  {
    FakeSocks srv([&](FakeSocks& self, int fd) {
      self.Read(fd, 4);
      FakeSocks::Write(fd, B({5, 2}));
      self.Read(fd, 1 + 1 + 4 + 1 + 2);
      FakeSocks::Write(fd, B({1, 1}));
    });
    auto d = NewSOCKS5(srv.addr(), Auth{"user", "pw"}, Direct());
    auto conn = d->Dial("tcp", "h:1");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(),
              "proxy: SOCKS5 proxy at " + srv.addr() + " rejected username/password");
    EXPECT_EQ(srv.Received(), B({5, 2, 0, 2, 1, 4}) + "user" + B({2}) + "pw");
  }
  // Address forms of the connect request.
  struct AddrCase {
    std::string dest;
    std::string bytes;
  };
  // Port 258 is 1 * 256 + 2, which shows that the high byte goes first. The mapped address must go
  // out as 4-byte type 1, and 255 is the longest name its length byte can hold.
  const AddrCase addrs[] = {
      {"10.0.0.1:258", B({5, 1, 0, 1, 10, 0, 0, 1, 1, 2})},
      {"[::ffff:10.0.0.1]:1", B({5, 1, 0, 1, 10, 0, 0, 1, 0, 1})},
      {"[::1]:1", B({5, 1, 0, 4}) + std::string(15, '\0') + B({1, 0, 1})},
      {std::string(255, 'h') + ":1", B({5, 1, 0, 3, 255}) + std::string(255, 'h') + B({0, 1})},
  };
  for (const auto& a : addrs) {
    size_t want = a.bytes.size();
    FakeSocks srv([&](FakeSocks& self, int fd) {
      self.Read(fd, 3);
      FakeSocks::Write(fd, B({5, 0}));
      self.Read(fd, want);
      FakeSocks::Write(fd, B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    });
    auto conn = NewSOCKS5(srv.addr(), Auth{}, Direct())->Dial("tcp", a.dest);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ(srv.Received().substr(3), a.bytes);
  }
  // A 256-byte name fails before the connect request is written.
  {
    FakeSocks srv([&](FakeSocks& self, int fd) {
      self.Read(fd, 3);
      FakeSocks::Write(fd, B({5, 0}));
      // Waits for a byte that must not come: the failed dial closes the connection, the read ends,
      // and received still holds just the greeting.
      self.Read(fd, 1);
    });
    auto conn = NewSOCKS5(srv.addr(), Auth{}, Direct())->Dial("tcp", std::string(256, 'h') + ":1");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(),
              "proxy: destination hostname too long: " + std::string(256, 'h'));
    EXPECT_EQ(srv.Received(), B({5, 1, 0}));
  }
}

TEST(Socks5Test, ArgumentErrors) {
  auto rec = std::make_shared<Recorder>("unreachable");
  auto d = NewSOCKS5("proxy:1080", Auth{}, rec);
  EXPECT_EQ(DialError(d, "h:1"), "unreachable");
  // The network is checked before the forward dialer is used, so last can only still hold the
  // earlier dial to the proxy.
  auto u = d->Dial("udp", "h:1");
  EXPECT_EQ(u.error().message(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_TRUE(rec->last.empty() || rec->last == "tcp proxy:1080");
}

// Real SOCKS5 server: microsocks, with and without user/password.
class MicrosocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A destination that answers with a greeting.
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 8);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    dest_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    server_ = std::thread([this] {
      for (;;) {
        int c = ::accept(lfd_, nullptr, nullptr);
        if (c < 0) return;
        (void)!::write(c, "hello", 5);
        ::close(c);
      }
    });
  }
  void TearDown() override {
    ::shutdown(lfd_, SHUT_RDWR);
    // The shutdown has to come first, or the join would wait forever on a blocked accept.
    server_.join();
    ::close(lfd_);
  }
  // Runs until Read returns an error, so it depends on end of stream being reported as one.
  std::string ReadAll(xnet::Conn& c) {
    char buf[16];
    std::string out;
    for (;;) {
      auto n = c.Read(buf);
      if (!n.ok()) break;
      out.append(buf, *n);
    }
    return out;
  }
  int lfd_;
  std::string dest_;
  std::thread server_;
};

TEST_F(MicrosocksTest, ConnectsWithAndWithoutPassword) {
  testbed::Microsocks open_socks;
  std::string addr = open_socks.addr();
  auto conn = NewSOCKS5(addr, Auth{}, Direct())->Dial("tcp", dest_);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(ReadAll(**conn), "hello");

  testbed::Microsocks auth_socks("agent", "s3cret");
  std::string aaddr = auth_socks.addr();
  conn = NewSOCKS5(aaddr, Auth{"agent", "s3cret"}, Direct())->Dial("tcp", dest_);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(ReadAll(**conn), "hello");
  conn = NewSOCKS5(aaddr, Auth{"agent", "wrong"}, Direct())->Dial("tcp", dest_);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(),
            "proxy: SOCKS5 proxy at " + aaddr + " rejected username/password");
  // With no user name just method 0 is offered, and a server that insists on a password answers
  // 255.
  conn = NewSOCKS5(aaddr, Auth{}, Direct())->Dial("tcp", dest_);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "proxy: SOCKS5 proxy at " + aaddr + " requires authentication");
}

}  // namespace
}  // namespace qx::proxy
