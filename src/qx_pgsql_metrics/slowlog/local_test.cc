/*
 * Runs the line reader over temporary files to check how it splits lines, enforces the length
 * limit and reacts to a stop. One helper writes the content, collects the lines and captures the
 * log text.
 */
#include "qx_pgsql_metrics/slowlog/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "testbed/log_lines.h"

namespace qx::main {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& content, std::string* log,
                               const rt::Chan<bool>& stop = {}) {
  auto logs = std::make_shared<testbed::LogLines>();
  log::SetSink(logs);
  std::FILE* f = std::tmpfile();
  std::fwrite(content.data(), 1, content.size(), f);
  // Back to the start, or the reader would begin behind the content; C also requires repositioning
  // between writing and reading.
  std::rewind(f);
  // Nothing receives while the reader runs on this same thread, so the channel must hold every
  // line or Send would wait forever.
  rt::Chan<std::string> lines(100000);
  auto sent = SendFileLines(f, lines, stop);
  std::fclose(f);
  EXPECT_TRUE(sent.ok());
  lines.Close();
  std::vector<std::string> got;
  while (auto l = lines.Recv()) got.push_back(*l);
  for (const auto& l : logs->Take()) *log += l;
  log::SetSink(log::StderrSink());
  return got;
}

TEST(LocalReaderTest, LinesAsTheyAre) {
  std::string log;
  EXPECT_THAT(Lines("a\r\n\nb\n  c", &log), ElementsAre("a", "", "b", "  c"));
  EXPECT_THAT(Lines("", &log), ElementsAre());
  EXPECT_EQ(log, "");
}

TEST(LocalReaderTest, OverlongLinesAreSkipped) {
  std::string log;
  std::string longest(kMaxSlowLogLine, 'x');
  std::string content = "first\n" + std::string(70000, 'y') + "\n" + longest + "\nlast\n" +
                        std::string(kMaxSlowLogLine + 1, 'z');
  std::vector<std::string> got = Lines(content, &log);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], longest);
  EXPECT_EQ(got[2], "last");
  EXPECT_THAT(log, HasSubstr("[WARN] pid["));
  EXPECT_THAT(log, HasSubstr("Slow-log: line 2 longer than 65536 bytes skipped"));
  EXPECT_THAT(log, HasSubstr("Slow-log: line 5 longer than 65536 bytes skipped"));
}

TEST(LocalReaderTest, StopsWhenAsked) {
  rt::Chan<bool> stop(0);
  // Closed before reading starts, so the reader gives up at its first check.
  stop.Close();
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "line\n";
  std::string log;
  EXPECT_LT(Lines(content, &log, stop).size(), 5000u);
}

}  // namespace
}  // namespace qx::main
