#include "robustly/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "rt/panic.h"

namespace qx::robustly {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

std::string LocalTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  ::localtime_r(&secs, &tm);
  char buf[64];
  return std::string(buf, ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm));
}

// Options on a fake clock that moves only when the body says so, with the
// panic lines collected.
struct Harness {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1000s);
  std::vector<std::string> lines;
  std::vector<rt::Duration> sleeps;

  RunOptions Options(double rate, rt::Duration timeout) {
    RunOptions o;
    o.RateLimit = rate;
    o.Timeout = timeout;
    o.PrintStack = true;
    o.Logger = [this](const std::string& s) { lines.push_back(s); };
    o.Now = [this] { return now; };
    o.Sleep = [this](rt::Duration d) { sleeps.push_back(d); };
    return o;
  }
  // A body that panics every `every`, `times` times, then returns.
  std::function<void()> Panicking(rt::Duration every, int times) {
    return [this, every, times, n = 0]() mutable {
      if (n++ == times) return;
      now += std::chrono::duration_cast<std::chrono::system_clock::duration>(every);
      rt::Panicf("boom %d", n);
    };
  }
};

TEST(RunTest, ReturnsAtOnceWithoutPanics) {
  Harness h;
  int runs = 0;
  EXPECT_EQ(robustly::Run([&] { ++runs; }, h.Options(1, 5s)), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(h.lines.empty());
}

TEST(RunTest, RestartsAndLogsEachPanicWithItsStack) {
  Harness h;
  RunOptions o = h.Options(1, 5s);
  o.RetryDelay = 250ms;
  EXPECT_EQ(robustly::Run(h.Panicking(10s, 3), o), 3);
  ASSERT_EQ(h.lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(h.lines[i], StartsWith("[robustly] boom " + std::to_string(i + 1) + "\n"));
    EXPECT_GT(h.lines[i].size(), std::string("[robustly] boom 1\n").size()) << "no stack";
  }
  EXPECT_EQ(h.sleeps, std::vector<rt::Duration>(3, 250ms));
}

TEST(RunTest, GivesUpAfterTheGracePeriodOfAFastPanicRate) {
  struct Case {
    const char* what;
    rt::Duration timeout;
    int want_panics;
    rt::Duration over_since;  // after the start
  } cases[] = {
      // The variable average reads 0 for 10 samples; it goes over at the
      // 11th panic (1.1s) and the runner gives up at 6.1s.
      {"variable average", 5s, 61, 1100ms},
      // The simple average takes its first sample at once: over at 0.1s.
      {"simple average", 30s, 301, 100ms},
  };
  for (const Case& c : cases) {
    Harness h;
    const auto start = h.now;
    try {
      robustly::Run(h.Panicking(100ms, 1000000), h.Options(1, c.timeout));
      ADD_FAILURE() << c.what << ": returned";
    } catch (const rt::Panic& p) {
      EXPECT_EQ(p.value(), "giving up after " + std::to_string(c.want_panics) +
                               " errors at 10.00/sec since " + LocalTime(start + c.over_since))
          << c.what;
    }
    EXPECT_EQ(h.lines.size(), static_cast<size_t>(c.want_panics - 1)) << c.what;
  }
}

TEST(RunTest, APanicWithinTheLimitRestartsTheGracePeriod) {
  Harness h;
  const auto start = h.now;
  // 10/s from the start (over 9.9 at once with the simple average), one
  // panic after a 1s pause at 20s that pulls the average under the limit,
  // then 10/s again: the grace period starts anew where it goes back over.
  int n = 0;
  const auto body = [&] {
    ++n;
    h.now += n == 200 ? std::chrono::system_clock::duration(1s) : 100ms;
    rt::Panicf("boom %d", n);
  };
  try {
    robustly::Run(body, h.Options(9.9, 30s));
    FAIL() << "returned";
  } catch (const rt::Panic& p) {
    // Without the restart it would have given up at 30.1s.
    EXPECT_GT(h.now - start, 50s);
    EXPECT_THAT(p.value(), StartsWith("giving up after " + std::to_string(n) + " errors at "));
  }
}

TEST(RunTest, SlowPanicsNeverGiveUp) {
  Harness h;
  EXPECT_EQ(robustly::Run(h.Panicking(2s, 200), h.Options(1, 5s)), 200);
}

TEST(RunTest, SimultaneousPanicsAddNoRate) {
  Harness h;
  // Every panic at the same instant: no sample, so never over the limit.
  EXPECT_EQ(robustly::Run(h.Panicking(0s, 500), h.Options(1, 1s)), 500);
}

TEST(RunTest, DefaultsLogToStandardErrorOnlyWhenAsked) {
  int n = 0;
  const auto body = [&n] {
    if (n++ == 0) rt::RaisePanic("once");
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(robustly::Run(body), 1);
  RunOptions o;
  o.PrintStack = true;
  n = 0;
  EXPECT_EQ(robustly::Run(body, o), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[robustly\\] once\n"
                       "(.|\n)*"));
  EXPECT_EQ(err.find("[robustly]"), err.rfind("[robustly]")) << "logged without PrintStack";
}

}  // namespace
}  // namespace qx::robustly
