/*
 * Drives the local link end to end over real Unix sockets in a temporary directory. The fixture
 * starts a link with ConnectAgents, the tests dial its path as raw peers, and the link functions
 * report to the test through a shared event channel and run counter. Because both ends of a
 * function's life go through that one channel, the order of the events shows whether runs overlap.
 * A test stops its link by closing exitRequest and then waits for exitCompleted to close. Fatal
 * errors and the switch to another user run in child processes, since they would end or alter the
 * test process itself.
 */
#include "common/link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/metric_agent_data.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::common {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// An upper bound that is reached only when something fails; waits return as soon as their
// condition holds.
constexpr auto kWait = 30s;

// Check-ins as "status" lines, in order; shared with the link's tasks,
// which may record "Exited" after a test has ended.
struct Checkins : std::enable_shared_from_this<Checkins> {
  std::mutex mu;
  std::vector<std::string> seen;
  CheckinFunc Func() {
    // The callback holds a shared_ptr to its Checkins, so a late check-in still has somewhere to
    // go. This needs the object to be owned by a shared_ptr already.
    return [self = shared_from_this()](std::string_view name, std::string_view status) {
      std::lock_guard<std::mutex> l(self->mu);
      EXPECT_EQ(name, "connectToSniffer");
      self->seen.emplace_back(status);
    };
  }
  bool Has(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
};

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A raw peer: a client connection with a read time-out, so a broken link
// fails the test instead of hanging it.
std::shared_ptr<Conn> Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy adds no terminator; stopping one byte short of the zeroed array leaves one in place. A
  // longer path would be cut, not rejected.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A failed connect is a plain null, so a test can poll Dial until the link is listening.
    return nullptr;
  }
  // After 30 seconds recv fails and Conn::Read returns an error, which makes ReadN come back short
  // and SeesHangUp return false.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::make_shared<Conn>(fd);
}

// Reads n bytes (fewer when the stream ends first).
std::string ReadN(Conn& c, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes after the first n stay in the stream for
    // the next check. With n = 300 and full reads, the requests are for 256 and then 44 bytes.
    auto r = c.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (!r.ok() || r.value() == 0) break;
    out.append(buf, r.value());
  }
  return out;
}

// True when the peer sees the link hang up.
bool SeesHangUp(Conn& c) {
  char b;
  auto r = c.Read(std::span<char>(&b, 1));
  // Only an orderly end of stream counts. A time-out, a read error or an unexpected byte all give
  // false.
  return r.ok() && r.value() == 0;
}

bool Completed(const LinkChannels& l) {
  // Completion is signalled by closing the channel, so a value received or a time-out does not
  // count.
  return l.exitCompleted.RecvFor(kWait).status == rt::RecvStatus::kClosed;
}

class LinkTest : public ::testing::Test {
 protected:
  // Neither directory below the temporary one exists yet, so the link has to create both. The
  // initializer reads dir_, which must therefore stay declared before path_.
  LinkTest() : path_(dir_.path() + "/run/qx-pgsql-metrics_123/ipc") {}

  LinkChannels Start(std::vector<CommFunc> funcs) {
    LinkChannels l =
        ConnectAgents(path_, "connectToSniffer", nullptr, std::move(funcs), checkins_->Func());
    // Returns once a socket file is at the path. The check cannot tell whose socket it is, which
    // matters when a stale one was left there.
    EXPECT_TRUE(testbed::WaitUntil([&] { return IsSocket(path_); }, kWait));
    return l;
  }

  // A function that logs "start N"/"end N" and reads until its connection fails.
  CommFunc Reader() {
    // Captures the channel and the counter rather than the fixture. N is the counter's value
    // before the increment, so runs are numbered 0, 1, 2 over all connections of the test.
    return [events = events_, runs = runs_](const std::shared_ptr<Conn>& conn, rt::Chan<bool>) {
      int n = (*runs)++;
      events.Send("start " + std::to_string(n));
      char buf[64];
      for (;;) {
        auto r = conn->Read(buf);
        if (!r.ok() || r.value() == 0) break;
      }
      events.Send("end " + std::to_string(n));
      return CommFuncRestart;
    };
  }
  std::string Event() {
    auto r = events_.RecvFor(kWait);
    // A time-out turns into a text that matches no expected event, so the comparison fails with a
    // readable message.
    return r.ok() ? *r.value : "(none)";
  }

  testbed::TempDir dir_;
  std::string path_;
  std::shared_ptr<Checkins> checkins_ = std::make_shared<Checkins>();
  rt::Chan<std::string> events_{64};
  std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(LinkTest, EndpointProblemsAreFatal) {
  // This file serves two cases: as a parent directory, where MkdirAll recurses from plain/sub up
  // to plain and names plain in its error, and as the socket path itself, which RemoveStaleSocket
  // declines to unlink.
  std::string file = dir_.path() + "/plain";
  std::ofstream(file) << "keep me";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"ipc", "invalid socket path ipc"},
      {"/ipc", "invalid socket path /ipc"},
      {file + "/sub/ipc", "error creating run dir: mkdir " + file + ": not a directory"},
      {file, "a file that is not a socket is in the way"},
      {dir_.path() + "/" + std::string(120, 'x') + "/ipc", "socket path of"},
  };
  for (const Case& c : cases) {
    // A fatal error ends the process, so each case gets a child. The sleep keeps the child alive
    // long enough for the link's tasks to hit the problem.
    testbed::ChildResult r = testbed::RunInChild([&] {
      ConnectAgents(c.path, "", nullptr, {Reader()});
      rt::Sleep(20s);
    });
    EXPECT_EQ(r.exit_code, 1) << c.path;
    EXPECT_NE(r.err.find("[FATAL]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  // Read back after all the cases, to prove that none of them removed or rewrote the file in the
  // way.
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep me");
}

TEST_F(LinkTest, PeerReceivesGoEncoding) {
  rt::Chan<MetricAgentData> vars(512);
  LinkChannels l = Start({GetMetricAgentDataSenderFunc(vars)});
  EXPECT_EQ(Mode(path_), 0700u);
  EXPECT_EQ(Mode(dir_.path() + "/run/qx-pgsql-metrics_123"), 0755u);
  auto peer = Dial(path_);
  ASSERT_NE(peer, nullptr);
  vars.Send({MetricAgentDataVariable, "log_min_duration_statement", "100"});
  // The s suffix keeps the zero bytes inside the literal, where a conversion from a C string would
  // stop at the first. The literal is split before 100 because a hex escape would otherwise take
  // those digits as its own.
  std::string want =
      "\x39\xff\x81\x03\x01\x01\x0fMetricAgentData\x01\xff\x82\x00\x01\x03\x01\x04Type\x01\x06\x00"
      "\x01\x04Name\x01\x0c\x00\x01\x05Value\x01\x0c\x00\x00\x00"
      "\x26\xff\x82\x01\x01\x01\x1alog_min_duration_statement\x01\x03"
      "100\x00"s;
  EXPECT_EQ(ReadN(*peer, want.size()), want);

  // A new peer gets a new stream, definition first.
  auto second = Dial(path_);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(SeesHangUp(*peer));
  // Sent only after the first peer has seen its hang-up, because a record taken for a dropped
  // connection is lost.
  vars.Send({MetricAgentDataVariable, "log_min_duration_statement", "100"});
  EXPECT_EQ(ReadN(*second, want.size()), want);

  l.exitRequest.Close();
  EXPECT_TRUE(Completed(l));
  EXPECT_TRUE(SeesHangUp(*second));
}

TEST_F(LinkTest, SecondPeerReplacesFirstAfterItsFunctionsEnd) {
  LinkChannels l = Start({Reader()});
  auto a = Dial(path_);
  EXPECT_EQ(Event(), "start 0");
  auto b = Dial(path_);
  // The first run has to end before the second starts; the reverse order here would mean two
  // connections were served at once.
  EXPECT_EQ(Event(), "end 0");
  EXPECT_EQ(Event(), "start 1");
  EXPECT_TRUE(SeesHangUp(*a));

  // The peer hangs up: the link waits for and serves the next one.
  b->Close();
  EXPECT_EQ(Event(), "end 1");
  auto c = Dial(path_);
  EXPECT_EQ(Event(), "start 2");

  // Asked to stop while serving: the connection closes, its function ends.
  l.exitRequest.Close();
  EXPECT_EQ(Event(), "end 2");
  EXPECT_TRUE(Completed(l));
  EXPECT_TRUE(SeesHangUp(*c));
  // Polled, because this check-in may come after exitCompleted has closed.
  EXPECT_TRUE(testbed::WaitUntil([&] { return checkins_->Has("Exited"); }, kWait));
  EXPECT_TRUE(checkins_->Has("Started"));
  EXPECT_TRUE(checkins_->Has("OK"));
}

TEST_F(LinkTest, StopWithoutPeer) {
  LinkChannels l = Start({Reader()});
  l.exitRequest.Close();
  EXPECT_TRUE(Completed(l));
  EXPECT_TRUE(testbed::WaitUntil([&] { return checkins_->Has("Exited"); }, kWait));
  // No peer ever connected, so neither this status nor a function run may appear.
  EXPECT_FALSE(checkins_->Has("OK"));
  EXPECT_EQ(runs_->load(), 0);
}

TEST_F(LinkTest, FinishedFunctionsAreDroppedAndTheLastEndsTheLink) {
  auto once_runs = std::make_shared<std::atomic<int>>(0);
  CommFunc once = [once_runs](const std::shared_ptr<Conn>&, rt::Chan<bool>) {
    ++*once_runs;
    return CommFuncDone;
  };
  LinkChannels l = Start({once, Reader()});
  auto a = Dial(path_);
  EXPECT_EQ(Event(), "start 0");
  // Without this wait the second peer could replace the first before the one-shot function had
  // run.
  ASSERT_TRUE(testbed::WaitUntil([&] { return once_runs->load() == 1; }, kWait));
  auto b = Dial(path_);  // the reader is started again, the finished one is not
  EXPECT_EQ(Event(), "end 0");
  EXPECT_EQ(Event(), "start 1");
  EXPECT_EQ(once_runs->load(), 1);
  l.exitRequest.Close();
  EXPECT_TRUE(Completed(l));

  // With only finished functions left, the link stops by itself.
  std::string other = dir_.path() + "/other/ipc";
  LinkChannels solo = ConnectAgents(other, "", nullptr, {once});
  ASSERT_TRUE(testbed::WaitUntil([&] { return IsSocket(other); }, kWait));
  auto c = Dial(other);
  EXPECT_TRUE(Completed(solo));
  // Both links hold copies of the same function and so share one counter: one run from the first
  // link and one from this one.
  EXPECT_EQ(once_runs->load(), 2);
}

TEST_F(LinkTest, ClosedFactChannelEndsTheLink) {
  rt::Chan<MetricAgentData> vars(512);
  LinkChannels l = Start({GetMetricAgentDataSenderFunc(vars), Reader()});
  auto a = Dial(path_);
  EXPECT_EQ(Event(), "start 0");
  // The sender finds its channel closed and returns CommFuncExit, which ends the whole link, the
  // reader included, although the reader itself asks for a restart.
  vars.Close();
  EXPECT_EQ(Event(), "end 0");
  EXPECT_TRUE(Completed(l));
}

// A socket file at path that nobody listens on, as a killed agent leaves it.
void LeaveSocketFile(const std::string& path) {
  // Closing a bound Unix socket does not remove its file, which is what leaves the stale entry
  // behind.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(LinkTest, StaleSocketIsReplacedAndOursRemovedOnExit) {
  ASSERT_EQ(MkdirAll(dir_.path() + "/run/qx-pgsql-metrics_123"), rt::Error());
  LeaveSocketFile(path_);
  ASSERT_TRUE(IsSocket(path_));
  // The wait in Start can be met by the stale file already, hence the repeated Dial below.
  LinkChannels l = Start({Reader()});
  // The old file answers nothing; the link's own socket soon replaces it.
  std::shared_ptr<Conn> a;
  ASSERT_TRUE(testbed::WaitUntil([&] { return (a = Dial(path_)) != nullptr; }, kWait));
  EXPECT_EQ(Event(), "start 0");
  l.exitRequest.Close();
  EXPECT_TRUE(Completed(l));
  struct stat st {};
  // Checked without polling: the file must be gone by the time exitCompleted closes.
  EXPECT_NE(::lstat(path_.c_str(), &st), 0) << "the socket file stays behind";
}

TEST_F(LinkTest, ClosingLeavesASocketThatIsNotItsOwn) {
  ASSERT_EQ(MkdirAll(dir_.path() + "/run/qx-pgsql-metrics_123"), rt::Error());
  auto mine = Listener::Listen(path_);
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  // Another agent took the path over meanwhile.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // The path now holds a different socket file, so the device and inode that Listen recorded
  // should no longer match and Close should leave it alone.
  LeaveSocketFile(path_);
  (*mine)->Close();
  EXPECT_TRUE(IsSocket(path_));
}

TEST_F(LinkTest, PeersOfOtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  LinkChannels l = Start({Reader()});
  auto a = Dial(path_);
  EXPECT_EQ(Event(), "start 0");
  // Let anyone reach the socket, so only the credential check stands.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0777), 0);
  testbed::ChildResult r = testbed::RunInChild([&] {
    // The group goes first, since the process may not change it once it has given up root. Exit
    // codes tell the outcomes apart: 9 could not switch user, 8 could not connect, 7 was not hung
    // up on, 0 was refused as expected.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(9);
    auto c = Dial(path_);
    if (c == nullptr) _exit(8);
    _exit(SeesHangUp(*c) ? 0 : 7);
  });
  EXPECT_EQ(r.exit_code, 0);
  // The current peer is still served.
  EXPECT_EQ(events_.RecvFor(500ms).status, rt::RecvStatus::kTimeout);
  l.exitRequest.Close();
  EXPECT_EQ(Event(), "end 0");
  EXPECT_TRUE(Completed(l));
}

// The real peer: Go's encoding/gob reads the facts stream.
class GoPeer : public LinkTest {
 protected:
  // Builds the Go program once for the suite; the tests share the binary through the static
  // build_, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    build_ = new testbed::TempDir();
    std::string out;
    int rc = testbed::BuildGoProgram(std::string(QX_LINK_TESTDATA) + "/sniffer.go", build_->path(),
                                     "sniffer", &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() { delete build_; }
  static std::string Sniffer() { return build_->path() + "/sniffer"; }
  static testbed::TempDir* build_;
};
testbed::TempDir* GoPeer::build_ = nullptr;

TEST_F(GoPeer, DecodesServerFacts) {
  rt::Chan<MetricAgentData> vars(512);
  // Facts wait in the channel until a peer is there.
  vars.Send({MetricAgentDataVariable, "log_min_duration_statement", "100"});
  vars.Send({MetricAgentDataVariable, "log_min_duration_statement", "-1"});
  LinkChannels l = Start({GetMetricAgentDataSenderFunc(vars)});
  std::string out;
  EXPECT_EQ(testbed::RunProgram({Sniffer(), "read", path_, "2"}, &out), 0) << out;
  // The leading 1 is the numeric value of MetricAgentDataVariable. Both facts share a name, so the
  // values show that order is kept and nothing is merged.
  EXPECT_EQ(out, "1 log_min_duration_statement 100\n1 log_min_duration_statement -1\n");
  l.exitRequest.Close();
  EXPECT_TRUE(Completed(l));
}

}  // namespace
}  // namespace qx::common
