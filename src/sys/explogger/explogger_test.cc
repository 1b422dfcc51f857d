/*
 * Feeds errors at fixed offsets from a constant base time, so the back-off is checked without
 * waiting. A Recorder collects the logged lines, and LoggedSeconds turns them into the seconds at
 * which a line appeared.
 */
#include "sys/explogger/explogger.h"

#include <vector>

#include <gtest/gtest.h>

namespace qx::explogger {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kBase{seconds(1700000000)};

// The function from Func keeps a pointer to this object, so the Recorder must outlive the logger
// and stay in place.
struct Recorder {
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](const std::string& p, const rt::Error& e) {
      lines.push_back(p + " " + e.message());
    };
  }
};

// Seconds after kBase at which an error every whole second was logged.
std::vector<int> LoggedSeconds(expLoggerState& l, int from, int to, Recorder& r) {
  std::vector<int> out;
  for (int t = from; t <= to; ++t) {
    size_t before = r.lines.size();
    l.Error(kBase + seconds(t), rt::Error::New("boom"));
    if (r.lines.size() > before) out.push_back(t);
  }
  return out;
}

TEST(ExpLoggerTest, PausesDoubleUpToTheCap) {
  Recorder r;
  expLoggerState l = New(3, r.Func(), "CW/GetLogEvents:");
  // The pause after 0 ends at 2, which is still inside, so 3 is next; then 3+4=7 gives 8, 8+8=16
  // gives 17, and from there the cap of 2^3 s gives steps of 9.
  EXPECT_EQ(LoggedSeconds(l, 0, 40, r), (std::vector<int>{0, 3, 8, 17, 26, 35}));
  EXPECT_EQ(r.lines.front(), "CW/GetLogEvents: boom");
  EXPECT_EQ(l.totalFailCount(), 41u);
  EXPECT_EQ(l.failCount(), 3);

  // A success starts over: logged at once, then after a pause of 2 seconds.
  EXPECT_TRUE(l.VerifyNoError(kBase + seconds(41), rt::Error()));
  EXPECT_EQ(l.failCount(), 0);
  EXPECT_EQ(LoggedSeconds(l, 42, 50, r), (std::vector<int>{42, 45, 50}));
  EXPECT_FALSE(l.VerifyNoError(kBase + seconds(51), rt::Error::New("boom")));
  // 41 errors, 9 more from 42 to 50, and this last one; the success in between added nothing and
  // cleared nothing here.
  EXPECT_EQ(l.totalFailCount(), 51u);
}

TEST(ExpLoggerTest, AnErrorAtTheEndOfThePauseIsStillInside) {
  Recorder r;
  expLoggerState l = New(10, r.Func(), "p");
  l.Error(kBase, rt::Error::New("a"));
  l.Error(kBase + seconds(2), rt::Error::New("b"));
  EXPECT_EQ(r.lines.size(), 1u);
  l.Error(kBase + seconds(2) + milliseconds(1), rt::Error::New("c"));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"p a", "p c"}));
}

}  // namespace
}  // namespace qx::explogger
