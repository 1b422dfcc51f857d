/*
 * Exercises Dial and the connections it returns against a real loopback listener. The fixture
 * captures log lines, since the open count, serials and close reasons are checked through them as
 * well as through OpenConnCount. That counter outlives a single test, so tests compare it with a
 * value taken at their start. Lines left over from earlier steps are drained with Take before the
 * part under test.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "log/log.h"
#include "testbed/log_lines.h"
#include "xnet/conn.h"
#include "xnet/timeout_conn.h"

namespace qx::xnet {
namespace {

using ::testing::HasSubstr;

using Lines = testbed::LogLines;

// A listener on 127.0.0.1 that accepts and holds connections open.
class Listener {
 public:
  // The port is left at 0, so the kernel picks a free one, and getsockname then reads it back. The
  // listen backlog completes connections by itself, so tests can dial without calling Accept.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Listener() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  const std::string& addr() const { return addr_; }
  // Blocks until a connection is waiting. The descriptor stays owned by the Listener, so callers
  // must not close it.
  int Accept() {
    int fd = ::accept(fd_, nullptr, nullptr);
    accepted_.push_back(fd);
    return fd;
  }

 private:
  int fd_;
  std::string addr_;
  std::vector<int> accepted_;
};

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = std::make_shared<Lines>();
    log::SetSink(lines_);
    // Level 6 lets the DEBUG lines through that the dial failure test expects.
    log::SetLevel(6);
  }
  void TearDown() override {
    log::SetSink(log::StderrSink());
    log::SetLevel(4);
  }
  std::shared_ptr<Lines> lines_;
};

TEST_F(ConnTest, KeepAliveIsThreeQuartersOfTheDialTimeout) {
  EXPECT_EQ(KeepAlivePeriod(std::chrono::seconds(30)), std::chrono::milliseconds(22500));
  EXPECT_EQ(KeepAlivePeriod(std::chrono::seconds(60)), std::chrono::seconds(45));
  // 3 * 3 / 4 is 2.25, truncated to whole nanoseconds.
  EXPECT_EQ(KeepAlivePeriod(rt::Duration(3)), rt::Duration(2));
}

TEST_F(ConnTest, WrapsOnlyAboveOneNanosecondAndSetsLinger) {
  Listener l;
  auto named = Dial(std::nullopt, "tcp", "localhost" + l.addr().substr(9), std::chrono::seconds(5),
                    rt::Duration(0));
  ASSERT_TRUE(named.ok()) << named.error().message();
  uint32_t before = OpenConnCount();
  // A read/write time-out of exactly 1 ns still counts as none, so the connection isn't wrapped
  // and the open count stays put.
  auto bare = Dial(std::nullopt, "tcp", l.addr(), std::chrono::seconds(5), rt::Duration(1));
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_EQ(OpenConnCount(), before);

  struct Case {
    rt::Duration rw;
    int linger;
  };
  // Linger is in whole seconds: 2 ns truncates to 0 and is raised to 1, 1500 ms truncates to 1,
  // and 80 s stays 80.
  for (Case c : {Case{rt::Duration(2), 1}, Case{std::chrono::milliseconds(1500), 1},
                 Case{std::chrono::seconds(80), 80}}) {
    auto conn = Dial(std::nullopt, "tcp", l.addr(), std::chrono::seconds(5), c.rw);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(OpenConnCount(), before + 1);
    linger lg{};
    socklen_t len = sizeof lg;
    ASSERT_EQ(::getsockopt((*conn)->fd(), SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, c.linger);
    (*conn)->Close();
    EXPECT_EQ(OpenConnCount(), before);
  }
}

TEST_F(ConnTest, SerialsAndOpenCountsAcrossCloses) {
  Listener l;
  // Drops earlier lines so that the count of four below covers just these two dials and two
  // closes.
  lines_->Take();
  uint32_t base = OpenConnCount();
  auto a = Dial(std::nullopt, "tcp", l.addr(), std::chrono::seconds(5), std::chrono::seconds(80));
  auto b = Dial(std::nullopt, "tcp", l.addr(), std::chrono::seconds(5), std::chrono::seconds(80));
  ASSERT_TRUE(a.ok() && b.ok());
  // An rt::Error tests false when there is no error.
  EXPECT_FALSE((*a)->Close());
  (*b)->Close();
  (*a)->Close();  // second close: no line, no count change
  auto lines = lines_->Take();
  ASSERT_EQ(lines.size(), 4u);
  std::string open1 = " dial; " + std::to_string(base + 1) + " open";
  std::string open2 = " dial; " + std::to_string(base + 2) + " open";
  EXPECT_THAT(lines[0], HasSubstr(open1));
  EXPECT_THAT(lines[0], HasSubstr("addr:" + l.addr() + " tout:1m20s}"));
  EXPECT_THAT(lines[1], HasSubstr(open2));
  // The first close leaves one connection of this test open, the second leaves none.
  EXPECT_THAT(lines[2], HasSubstr("close; " + std::to_string(base + 1) + " open"));
  EXPECT_THAT(lines[3], HasSubstr("close; " + std::to_string(base) + " open"));
  // Serials follow each other.
  auto serial = [](const std::string& line) {
    // Skips the 6 characters of "{conn:"; stoul then stops at the first character that isn't a
    // digit.
    return std::stoul(line.substr(line.find("{conn:") + 6));
  };
  EXPECT_EQ(serial(lines[1]), serial(lines[0]) + 1);
  EXPECT_EQ(OpenConnCount(), base);
}

TEST_F(ConnTest, ReadTimeoutClosesOnceAndCallerDeadlinesAreIgnored) {
  Listener l;
  uint32_t base = OpenConnCount();
  auto conn =
      Dial(std::nullopt, "tcp", l.addr(), std::chrono::seconds(5), std::chrono::milliseconds(300));
  ASSERT_TRUE(conn.ok());
  int peer = l.Accept();
  // A deadline in the past set by the caller has no effect.
  EXPECT_FALSE((*conn)->SetReadDeadline(Clock::now() - std::chrono::hours(1)));
  // One byte is waiting before the read, so the read can fail only if the caller's past deadline
  // were honoured.
  ASSERT_EQ(::write(peer, "x", 1), 1);
  char buf[8];
  auto n = (*conn)->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1u);
  lines_->Take();

  n = (*conn)->Read(buf);  // nothing comes: times out
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(IsTimeout(n.error())) << n.error().message();
  EXPECT_THAT(n.error().message(), HasSubstr("i/o timeout"));
  EXPECT_EQ(OpenConnCount(), base);
  // The time-out has already closed the connection, so this read fails too, and the Close after it
  // must not lower the count again.
  n = (*conn)->Read(buf);
  EXPECT_FALSE(n.ok());
  (*conn)->Close();
  auto lines = lines_->Take();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[INFO]"));
  EXPECT_THAT(lines[0], HasSubstr("} read timeout, closing; " + std::to_string(base) + " open"));
  // The time-out line says "closing;", which doesn't contain "close;", so this catches a second,
  // ordinary close report.
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("close;")));
  EXPECT_EQ(OpenConnCount(), base);
}

TEST_F(ConnTest, DialFailureIsLoggedAndReturned) {
  // The inner scope destroys the listener, leaving a port that was free a moment ago and now
  // refuses connections.
  int port;
  {
    Listener l;
    port = std::stoi(l.addr().substr(10));
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  lines_->Take();
  auto conn = Dial(std::nullopt, "tcp", addr, std::chrono::seconds(5), rt::Duration(0));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "dial tcp " + addr + ": connect: connection refused");
  auto lines = lines_->Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[DEBUG]"));
  EXPECT_THAT(lines[0], HasSubstr("Dial(false, tcp, " + addr + ", 5s, 0s) failed: dial tcp"));

  auto named = Dial(std::nullopt, "tcp", "localhost:" + std::to_string(port),
                    std::chrono::seconds(5), rt::Duration(0));
  // Only the ending is compared, because localhost may resolve to an IPv4 or an IPv6 address
  // first.
  EXPECT_THAT(named.error().message(), HasSubstr("connect: connection refused"));
  auto unknown =
      Dial(std::nullopt, "tcp", "no-such-host.invalid:1", std::chrono::seconds(5), rt::Duration(0));
  // Lookup failures name the host in the reason and leave out the address after "dial tcp".
  EXPECT_EQ(unknown.error().message(), "dial tcp: lookup no-such-host.invalid: no such host");

  // The missing port is found while splitting the address, before any lookup.
  auto bad = Dial(std::nullopt, "tcp", "no-port", std::chrono::seconds(5), rt::Duration(0));
  EXPECT_EQ(bad.error().message(), "dial tcp: address no-port: missing port in address");
}

}  // namespace
}  // namespace qx::xnet
