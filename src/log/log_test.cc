// Log lines are read by people and by log shippers: byte-exact checks
// through a child process's standard error.
#include "log/log.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testbed/child.h"

namespace qx::log {
namespace {

// Splits stderr into lines, checks each starts with "YYYY/MM/DD HH:MM:SS "
// and returns what follows.
std::vector<std::string> Bodies(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_GE(line.size(), 20u) << line;
    // The expectation above only records a failure and carries on, so a short line must be skipped
    // here: the checks below index up to 19, and substr(20) throws on a shorter line.
    if (line.size() < 20) continue;
    const std::string stamp = line.substr(0, 20);
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
      EXPECT_TRUE(std::isdigit(stamp[i])) << line;
    EXPECT_EQ(stamp[4], '/');
    EXPECT_EQ(stamp[7], '/');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], ':');
    EXPECT_EQ(stamp[16], ':');
    EXPECT_EQ(stamp[19], ' ');
    out.push_back(line.substr(20));
  }
  return out;
}

TEST(Log, DefaultLevelLinesCarryTagAndPid) {
  std::string pid;
  // With no SetLevel call the child runs at the default level. Debug needs 6 and is dropped, so
  // six calls give five lines; Write with kError needs only 2 and passes.
  auto r = testbed::RunInChild([] {
    Printf("hello %d", 7);
    Warnf("careful");
    Debug("hidden");
    Write(LogLevel::kError, "bad ", 2);
    Println("a", "b");
    Print("no newline twice\n");
  });
  auto lines = Bodies(r.err);
  ASSERT_EQ(lines.size(), 5u) << r.err;
  // The child's pid: take it from the first line.
  auto open = lines[0].find("pid[");
  ASSERT_NE(open, std::string::npos);
  pid = lines[0].substr(open, lines[0].find(']', open) - open + 1);
  EXPECT_EQ(lines[0], "[INFO] " + pid + " hello 7");
  EXPECT_EQ(lines[1], "[WARN] " + pid + " careful");
  EXPECT_EQ(lines[2], "[ERROR] " + pid + " bad 2");
  EXPECT_EQ(lines[3], "[INFO] " + pid + " a b");
  EXPECT_EQ(lines[4], "[INFO] " + pid + " no newline twice");
  EXPECT_EQ(r.err.find("\n\n"), std::string::npos);  // line style ends in exactly one newline
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(Log, WarnLevelDropsPidAndFatalStillExits) {
  auto r = testbed::RunInChild([] {
    // At 3, Print (4) and Debug (6) are dropped while Warnf (3) and Fatal (1) pass. The process id
    // needs 4 or more, so even the fatal line goes without it.
    SetLevel(3);
    Print("quiet");
    Debug("quiet");
    Warnf("w %s", "x");
    Fatal("the end");
  });
  EXPECT_EQ(r.exit_code, 1);
  auto lines = Bodies(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "[WARN] w x");
  EXPECT_EQ(lines[1], "[FATAL] the end");
}

TEST(Log, DisabledWritesNothingButFatalExits) {
  // -5 is clamped to 0, so both rounds must behave alike.
  for (int level : {0, -5}) {
    auto r = testbed::RunInChild([level] {
      SetLevel(level);
      Warn("x");
      Fatalf("gone %d", 1);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Log, SourceLevelAddsCallerPosition) {
  // 42 is clamped to 7, and 7 is stored as 6 with the source flag on, so Level() gives 6 in both
  // rounds.
  for (int level : {7, 42}) {
    auto r = testbed::RunInChild([level] {
      SetLevel(level);
      EXPECT_EQ(Level(), 6);
      // Passes the line number of the Debugf call to the parent through standard output. The two
      // statements must stay on adjacent lines, or the comparison with r.out fails.
      std::printf("%d", __LINE__ + 1);
      Debugf("dbg");
      // Setting 6 keeps the level but clears the source flag, so the next line starts at its tag.
      SetLevel(6);
      Debug("plain");
    });
    auto lines = Bodies(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0].rfind("log_test.cc:", 0), 0u) << lines[0];
    const std::string rest = lines[0].substr(lines[0].find(": ") + 2);
    EXPECT_EQ(rest.rfind("[DEBUG] pid[", 0), 0u) << lines[0];
    // The file name and its colon take 12 characters, so the number runs from index 12 to the next
    // colon.
    EXPECT_EQ(lines[0].substr(12, lines[0].find(':', 12) - 12), r.out);
    EXPECT_EQ(lines[1].rfind("[DEBUG] pid[", 0), 0u) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("] plain"));
  }
}

TEST(Log, LevelNames) {
  EXPECT_EQ(String(LogLevel::kDisabled), "DISABLED");
  EXPECT_EQ(String(LogLevel::kVerbose), "VERBOSE");
  EXPECT_EQ(String(LogLevel::kSource), "SOURCE");
  EXPECT_EQ(String(static_cast<LogLevel>(9)), "LogLevel(9)");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  auto r = testbed::RunInChild([] {
    std::vector<std::thread> ts;
    // Four tasks of 200 lines give the 800 expected below. Each repeats its own letter 200 times,
    // so a mixed line would show a foreign letter or a wrong length.
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < 200; ++i)
          Printf("task%d %s", t, std::string(200, static_cast<char>('a' + t)));
      });
    }
    for (auto& t : ts) t.join();
  });
  auto lines = Bodies(r.err);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    auto sp = l.rfind(' ');
    const std::string run = l.substr(sp + 1);
    ASSERT_EQ(run.size(), 200u) << l;
    EXPECT_EQ(run, std::string(200, run[0]));
  }
}

}  // namespace
}  // namespace qx::log
