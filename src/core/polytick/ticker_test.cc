// Timer-driven tickers: alignment to the wall clock, on a fake clock and
// for a few real seconds, and stopping during the alignment wait.
#include <gtest/gtest.h>

#include "core/polytick/fake_clock_test.h"
#include "core/polytick/polytick.h"

namespace qx::polytick {
namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kWait = 30s;

Time At(rt::Duration since_epoch) {
  return Time(std::chrono::duration_cast<Time::duration>(since_epoch));
}

TEST(AlignmentDelayTest, Table) {
  struct Case {
    rt::Duration now, period, phase, want;
  } cases[] = {
      {12300ms, 1s, 1s, 700ms},  // to the next whole second
      {13s, 1s, 1s, 1s},         // a whole second waits a full one
      {23s, 10s, 3s, 0s},        // already at the phase
      {21s, 10s, 3s, 2s},       {25s, 10s, 3s, 8s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignmentDelay(At(c.now), c.period, c.phase), c.want)
        << rt::FormatDuration(c.now) << " " << rt::FormatDuration(c.period) << " "
        << rt::FormatDuration(c.phase);
  }
}

TEST(NewTest, TicksOnWholeSecondsOfAFakeClock) {
  FakeClock& clock = *NewFakeClock(At(12300ms));
  Ticker t = New(1s, 1s, &clock);
  Subscriber s = t.Subscribe("a");
  rt::Chan<Time> ch = s.C();
  ASSERT_TRUE(clock.WaitForSleeper());  // the alignment wait, until 13s
  clock.Advance(700ms);
  for (rt::Duration want : {14s, 15s, 16s}) {
    ASSERT_TRUE(clock.WaitForSleeper());
    clock.Advance(1s);
    rt::Received<Time> r = ch.RecvFor(kWait);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, At(want));
  }
  t.Stop();
  EXPECT_FALSE(ch.RecvFor(kWait).ok());
  s.Unsubscribe();
  EXPECT_EQ(t.FinishCh().RecvFor(kWait).status, rt::RecvStatus::kClosed);
}

TEST(NewTest, NegativePhaseStartsAtOnce) {
  FakeClock& clock = *NewFakeClock(At(12300ms));
  Ticker t = New(1s, -1s, &clock);
  Subscriber s = t.Subscribe("a");
  rt::Chan<Time> ch = s.C();
  ASSERT_TRUE(clock.WaitForSleeper());
  clock.Advance(1s);
  rt::Received<Time> r = ch.RecvFor(kWait);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, At(13300ms));
  t.Stop();
  s.Unsubscribe();
}

TEST(NewTest, StopDuringAlignmentClosesTheChannels) {
  Ticker t = New(1h, 0s);  // the alignment waits up to an hour
  Subscriber s = t.Subscribe("a");
  rt::Chan<Time> ch = s.C();
  t.Stop();
  EXPECT_EQ(ch.RecvFor(kWait).status, rt::RecvStatus::kClosed);
  Subscriber late = t.Subscribe("b");
  EXPECT_TRUE(late.C().Closed());
  s.Unsubscribe();
  late.Unsubscribe();
  EXPECT_TRUE(t.FinishCh().Closed());
}

TEST(NewTest, RealTicksFallJustAfterWholeSeconds) {
  Ticker t = New(1s, 1s);
  Subscriber s = t.Subscribe("a");
  rt::Chan<Time> ch = s.C();
  rt::Duration best = 1s;
  Time prev;
  for (int i = 0; i < 3; ++i) {
    rt::Received<Time> r = ch.RecvFor(kWait);
    ASSERT_TRUE(r.ok());
    const rt::Duration frac = r.value->time_since_epoch() % 1s;
    EXPECT_LT(frac, 250ms) << "tick " << i;  // generous for a loaded machine
    best = std::min(best, frac);
    if (i > 0) {
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*r.value) -
                    std::chrono::floor<std::chrono::seconds>(prev),
                1s);
    }
    prev = *r.value;
  }
  EXPECT_LT(best, 20ms);
  t.Stop();
  s.Unsubscribe();
}

}  // namespace
}  // namespace qx::polytick
