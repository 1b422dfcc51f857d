// qx-aggr-print as a user runs it: both wire formats over UDP and frames on
// a Unix stream socket come out as the same lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/telemetry/sample.h"
#include "testbed/child.h"

namespace qx::aggregator {
namespace {

// A file that does not exist yet reads as empty, so polling can start before the tool's log is
// there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The point lines of the tool's output, without its own messages.
std::string Points(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("qx-aggr-print:")) out += line + "\n";
  }
  return out;
}

std::vector<telemetry::Observation> Sample() {
  return {{17, "pgsql.status.txid", 1234, telemetry::kGauge, {}},
          {17, "pgsql.db.xact_commit", 1e21, telemetry::kCounter, {}},
          {17, "pgsql.rows", 0.5, telemetry::kCount, {}},
          {17, "pgsql.latency", 2500, telemetry::kTimer, {}}};
}

// What Sample() must look like as text: 1e21 is written out in digits, and the timer's 2500
// nanoseconds become 2.5us.
constexpr char kWant[] =
    "17 pgsql.status.txid 1234 g\n"
    "17 pgsql.db.xact_commit 1000000000000000000000 d\n"
    "17 pgsql.rows 0.5 c\n"
    "17 pgsql.latency 2.5us t\n";

class AggrPrintTest : public ::testing::Test {
 protected:
  // Starts the tool at addr and waits until it listens.
  void Start(const std::string& addr) {
    proc_ = testbed::Process::Start({QX_AGGR_PRINT_BIN, addr}, log_);
    // The tool prints this line once its socket is open, so what a test sends afterwards finds a
    // listener.
    ASSERT_TRUE(
        testbed::WaitUntil([&] { return ReadFile(log_).find("listening at") != std::string::npos; },
                           std::chrono::seconds(10)))
        << ReadFile(log_);
  }
  // Compares all points logged so far, so an extra or repeated one fails too, and a later call
  // must also list those already shown.
  bool Shows(const std::string& want) {
    return testbed::WaitUntil([&] { return Points(ReadFile(log_)) == want; },
                              std::chrono::seconds(10));
  }

  // Members are destroyed in reverse order: the process goes before the directory that holds its
  // log. log_ needs dir_ built first.
  testbed::TempDir dir_;
  std::string log_ = dir_.path() + "/out.log";
  testbed::Process proc_;
};

TEST_F(AggrPrintTest, BothFormatsOverUdpShowTheSamePoints) {
  const int port = testbed::FreePort();
  Start("localhost:" + std::to_string(port));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::string& d) {
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  };
  auto obs = Sample();
  std::string bin;
  // The encoder returns how many observations it fitted in; all four must share one datagram.
  ASSERT_EQ(EncodeObservationsBinbuf(obs, kMaxDatagramSize, &bin), obs.size());
  send(bin);
  ASSERT_TRUE(Shows(kWant)) << ReadFile(log_);

  std::string text;
  for (const auto& o : obs) {
    // Line feeds go only between points, so the last line has none and the tool must still take
    // it.
    if (!text.empty()) text += '\n';
    EncodeObservation(o, &text);
  }
  // Neither format: reported, skipped, and the tool goes on.
  send(std::string("\x01\x02garbage", 9));
  // Starts with a printable character, so it is judged as text and fails for lacking a type letter
  // after a blank; the datagram before it starts with 0x01 and counts as broken binary.
  send("no type letter here");
  send(text);
  ASSERT_TRUE(Shows(std::string(kWant) + kWant)) << ReadFile(log_);
  EXPECT_NE(ReadFile(log_).find("datagram of 9 bytes skipped"), std::string::npos);
  EXPECT_NE(ReadFile(log_).find("not a point line: \"no type letter here\""), std::string::npos);
  ::close(fd);
}

TEST_F(AggrPrintTest, FramesOnAUnixSocket) {
  const std::string path = dir_.path() + "/aggr.sock";
  Start(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // Leaves the last byte of the zeroed array alone, so the path stays terminated.
  path.copy(to.sun_path, sizeof to.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto obs = Sample();
  std::string first, second;
  ASSERT_EQ(EncodeObservationsBinbuf(std::span(obs).first(1), kMaxFrameSize, &first), 1u);
  ASSERT_EQ(EncodeObservationsBinbuf(std::span(obs).subspan(1), kMaxFrameSize, &second), 3u);
  // Both frames go out in one write, so the tool has to split the stream by frame: 1 point, then
  // 3.
  std::string both = first + second;
  ASSERT_EQ(::write(fd, both.data(), both.size()), static_cast<ssize_t>(both.size()));
  EXPECT_TRUE(Shows(kWant)) << ReadFile(log_);
  ::close(fd);
}

TEST(AggrPrint, RefusesToReplaceAFileThatIsNoSocket) {
  testbed::TempDir dir;
  const std::string path = dir.path() + "/precious";
  std::ofstream(path) << "keep";
  std::string out;
  // Status 1 is a failure to listen, 2 a usage error. The tool checks the path before it opens a
  // socket, which is why the content survives.
  EXPECT_EQ(testbed::RunProgram({QX_AGGR_PRINT_BIN, path}, &out), 1);
  EXPECT_NE(out.find("exists and is not a socket"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(path), "keep");
  EXPECT_EQ(testbed::RunProgram({QX_AGGR_PRINT_BIN}, &out), 2);
}

}  // namespace
}  // namespace qx::aggregator
