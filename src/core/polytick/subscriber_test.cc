// Delivery, dropping, periods, replacement, cut-off and shutdown, driven
// tick by tick through a manual ticker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/polytick/polytick.h"

namespace qx::polytick {
namespace {

using namespace std::chrono_literals;

// Bounds only a wait that fails; a receive returns as soon as its tick or close arrives.
constexpr rt::Duration kWait = 30s;

// A manual ticker with a subscription that reads every tick: once it has a
// tick, the base loop has handed that tick to every subscription.
class ManualTicker : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so feeder_ must stay declared before ticker_,
  // which is built from it.
  ManualTicker() : feeder_(0), ticker_(NewManual(feeder_)) {
    sync_ = ticker_.Subscribe("sync");
    sync_ch_ = sync_.C();
  }
  ~ManualTicker() override {
    // Tests may already have stopped the ticker or unsubscribed a handle; both calls tolerate
    // being repeated.
    ticker_.Stop();
    for (const Subscriber& s : subs_) s.Unsubscribe();
    sync_.Unsubscribe();
  }

  // A subscription the fixture unsubscribes at the end.
  Subscriber Sub(const std::string& name) {
    // Copies of a Subscriber share one state, so a test can end its own copy early and the one
    // kept here follows.
    subs_.push_back(ticker_.Subscribe(name));
    return subs_.back();
  }

  Time Tick() {
    // Ticks carry the times 1s, 2s, 3s and so on, so a test can tell which one it received.
    const Time t = Time(std::chrono::seconds(++n_));
    feeder_.Send(t);
    // Draining sync on every tick also keeps its own drop count at 0.
    EXPECT_TRUE(sync_ch_.RecvFor(kWait).ok()) << "tick " << n_ << " not delivered";
    return t;
  }
  // Takes the waiting tick as well as reporting it, so a second call without a new tick gives
  // false.
  static bool Has(const rt::Chan<Time>& ch) { return ch.TryRecv().ok(); }

  rt::Chan<Time> feeder_;
  Ticker ticker_;
  Subscriber sync_;
  rt::Chan<Time> sync_ch_;
  int64_t n_ = 0;
  std::vector<Subscriber> subs_;
};

// Five ticks pass before C(), then 6 and 7 are skipped and 8 arrives. Had the countdown run from
// the start, tick 6 would have been delivered.
TEST_F(ManualTicker, NothingBeforeC) {
  Subscriber s = Sub("a");
  s.SetPeriod(3, 0);  // skip 2, deliver the third
  for (int i = 0; i < 5; ++i) Tick();
  rt::Chan<Time> ch = s.C();
  EXPECT_FALSE(Has(ch));
  Tick();
  Tick();
  EXPECT_FALSE(Has(ch)) << "the countdown ran before C()";
  const Time third = Tick();
  rt::Received<Time> r = ch.TryRecv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, third);
}

TEST_F(ManualTicker, SlowReaderGetsTheNewestAndLosesTheRest) {
  Subscriber s = Sub("slow");
  rt::Chan<Time> ch = s.C();
  for (int i = 0; i < 5; ++i) {
    Tick();
    const Time newest = Tick();
    rt::Received<Time> r = ch.TryRecv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value, newest);
  }
  // Five rounds of two ticks with one read each lose one tick per round. The "ticker" entry is the
  // ticker's own total, not a subscription.
  EXPECT_EQ(ticker_.Dropped(), 5);
  const std::map<std::string, int64_t> want = {{"slow", 5}, {"sync", 0}, {"ticker", 5}};
  EXPECT_EQ(ticker_.DroppedDetails(), want);
}

// A phase in range puts the first delivery on base tick period - phase: 5 - 0 = 5, 5 - 2 = 3, 5 -
// 4 = 1. Phases 7 and -1 are out of range and also start on tick 1.
TEST_F(ManualTicker, PeriodAndPhase) {
  struct Case {
    int64_t period, phase;
    std::vector<int> want;  // base ticks (from 1) delivered
  } cases[] = {
      {5, 0, {5, 10}},     {5, 4, {1, 6, 11}}, {5, 7, {1, 6, 11}},
      {5, -1, {1, 6, 11}}, {5, 2, {3, 8}},     {1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    Subscriber s = Sub("p");
    rt::Chan<Time> ch = s.C();
    s.SetPeriod(c.period, c.phase);
    std::vector<int> got;
    for (int i = 1; i <= 12; ++i) {
      Tick();
      if (Has(ch)) got.push_back(i);
    }
    EXPECT_EQ(got, c.want) << "period " << c.period << " phase " << c.phase;
    // Frees the name, so the next case registers afresh instead of replacing this subscription.
    s.Unsubscribe();
  }
}

TEST_F(ManualTicker, PeriodZeroStopsDeliveriesAndWithdrawsTheWaitingTick) {
  Subscriber s = Sub("z");
  rt::Chan<Time> ch = s.C();
  Tick();
  EXPECT_EQ(ch.Len(), 1u);
  s.SetPeriod(0, 0);
  EXPECT_EQ(ch.Len(), 0u);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_FALSE(Has(ch));
  EXPECT_FALSE(ch.Closed());
  // Neither the withdrawn tick nor the five that were never offered count as dropped.
  EXPECT_EQ(ticker_.Dropped(), 0);
}

TEST_F(ManualTicker, SameNameReplacesAndKeepsTheCount) {
  Subscriber first = Sub("a");
  rt::Chan<Time> ch1 = first.C();
  Tick();
  Tick();  // one dropped
  Subscriber second = Sub("a");
  EXPECT_TRUE(ch1.Closed());
  EXPECT_TRUE(ticker_.IsSubscribed("a"));
  // Replacing an open subscription marks it unsubscribed, so this call leaves the map alone.
  first.Unsubscribe();
  EXPECT_TRUE(ticker_.IsSubscribed("a")) << "the replaced one removed its successor";
  EXPECT_EQ(ticker_.DroppedDetails().at("a"), 1);

  // A subscription nuked before its replacement must not remove the
  // replacement either when it unsubscribes late.
  second.Nuke();
  Subscriber third = Sub("a");
  rt::Chan<Time> ch3 = third.C();
  // Its channel was already closed when it was replaced, so it was not marked unsubscribed; only
  // the comparison of entries in Unsubscribe protects the third one here.
  second.Unsubscribe();
  EXPECT_TRUE(ticker_.IsSubscribed("a"));
  Tick();
  EXPECT_TRUE(Has(ch3));
}

TEST_F(ManualTicker, NukeClosesButKeepsTheRegistration) {
  Subscriber s = Sub("n");
  rt::Chan<Time> ch = s.C();
  s.Nuke();
  s.Nuke();
  EXPECT_TRUE(ch.Closed());
  EXPECT_TRUE(ticker_.IsSubscribed("n"));
  // Set by the drop-rate cut-off alone, not by an explicit Nuke.
  EXPECT_FALSE(s.NukedByDroppedRate());
  Tick();
  s.Unsubscribe();
  EXPECT_FALSE(ticker_.IsSubscribed("n"));

  // A dry subscription holds a name but its channel is closed from the start, so the receive below
  // cannot block.
  Subscriber dry = ticker_.DrySubscribe("dry");
  EXPECT_FALSE(dry.C().Recv().has_value());
  EXPECT_TRUE(ticker_.IsSubscribed("dry"));
  dry.Unsubscribe();
  EXPECT_FALSE(ticker_.IsSubscribed("dry"));
}

// Records one outcome on subscription `ch`: a success (delivered into an
// empty channel) or a loss (a tick was waiting).
class CutOff : public ManualTicker {
 protected:
  void Success(const rt::Chan<Time>& ch) {
    // Empties the channel first, so the coming tick finds room and displaces nothing.
    ch.TryRecv();
    Tick();
  }
  void Loss() { Tick(); }  // after a success the delivered tick is still waiting
};

// The success share hovers near 50 percent, far under the floor of 90, yet the cut-off holds until
// the window has its 32 outcomes.
TEST_F(CutOff, FiresOnlyOnALossWithAFullWindow) {
  Subscriber s = Sub("c");
  rt::Chan<Time> ch = s.C();
  s.NukeOnDroppedRate(10);
  for (int i = 0; i < 15; ++i) {  // 30 outcomes, half of them losses
    Success(ch);
    Loss();
  }
  Success(ch);  // 31
  EXPECT_FALSE(s.NukedByDroppedRate());
  EXPECT_FALSE(ch.Closed());
  Loss();  // 32: 16 of 32 delivered
  EXPECT_TRUE(s.NukedByDroppedRate());
  EXPECT_TRUE(ch.Closed());
  EXPECT_TRUE(ticker_.IsSubscribed("c"));
}

TEST_F(CutOff, NinetyPercentPassesAndLessFires) {
  Subscriber s = Sub("c");
  rt::Chan<Time> ch = s.C();
  s.NukeOnDroppedRate(10);
  for (int i = 0; i < 26; ++i) Success(ch);
  for (int i = 0; i < 3; ++i) {
    Success(ch);
    Loss();
  }
  EXPECT_FALSE(s.NukedByDroppedRate()) << "29 of 32 is 90%";
  // The window slides by two, pushing out two early successes: 29 + 1 - 2 = 28 successes remain
  // beside 4 losses.
  Success(ch);
  Loss();  // 28 of 32 is 87%
  EXPECT_TRUE(s.NukedByDroppedRate());
}

TEST_F(CutOff, RunsOfLossesCountOnceAndDisarmedNeverFires) {
  Subscriber never_reads = Sub("stuck");
  rt::Chan<Time> stuck = never_reads.C();
  never_reads.NukeOnDroppedRate(10);
  for (int percent : {0, 100}) {
    Subscriber s = Sub("off" + std::to_string(percent));
    rt::Chan<Time> ch = s.C();
    s.NukeOnDroppedRate(50);
    // Both 0 and 100 lie outside 1 to 99, so this call discards the window armed just above.
    s.NukeOnDroppedRate(percent);
    for (int i = 0; i < 20; ++i) {
      Success(ch);
      Loss();
    }
    EXPECT_FALSE(s.NukedByDroppedRate()) << percent;
    s.Unsubscribe();
  }
  // A run of losses enters the window as one outcome, so a reader that never reads cannot fill it.
  EXPECT_FALSE(never_reads.NukedByDroppedRate());
  EXPECT_FALSE(stuck.Closed());
  // The first tick found an empty channel and each later one displaced its predecessor: 80 ticks
  // give 79 drops.
  EXPECT_EQ(ticker_.DroppedDetails().at("stuck"), n_ - 1);
}

TEST_F(ManualTicker, StopClosesEverythingAndFinishesOnTheLastUnsubscribe) {
  Subscriber a = Sub("a");
  rt::Chan<Time> ch = a.C();
  ticker_.Stop();
  ticker_.Stop();
  EXPECT_TRUE(ticker_.Stopped());
  EXPECT_EQ(ticker_.StopCh().RecvFor(kWait).status, rt::RecvStatus::kClosed);
  // The base loop closes the channels once it sees the stop.
  EXPECT_FALSE(ch.RecvUntil(rt::Clock::now() + kWait).ok());
  EXPECT_FALSE(sync_ch_.RecvUntil(rt::Clock::now() + kWait).ok());

  Subscriber late = Sub("late");
  // Subscribing after a stop still registers the name, so this one too must unsubscribe before the
  // ticker can finish.
  EXPECT_TRUE(late.C().Closed());
  a.Unsubscribe();
  sync_.Unsubscribe();
  EXPECT_FALSE(ticker_.FinishCh().Closed());
  late.Unsubscribe();
  EXPECT_EQ(ticker_.FinishCh().RecvFor(kWait).status, rt::RecvStatus::kClosed);
}

TEST(ManualTickerEnd, FeederCloseEndsDeliveryWithoutStopping) {
  rt::Chan<Time> feeder(0);
  Ticker t = NewManual(feeder);
  Subscriber s = t.Subscribe("a");
  rt::Chan<Time> ch = s.C();
  feeder.Close();
  EXPECT_FALSE(ch.RecvUntil(rt::Clock::now() + kWait).ok());
  EXPECT_FALSE(t.Stopped());
  // Nothing would ever close a channel handed out now: it comes closed.
  Subscriber late = t.Subscribe("late");
  EXPECT_TRUE(late.C().Closed());
  s.Unsubscribe();
  late.Unsubscribe();
  EXPECT_FALSE(t.FinishCh().Closed());
  // With no subscriptions left, Stop closes the finish channel itself, which is why the check
  // needs no wait.
  t.Stop();
  EXPECT_TRUE(t.FinishCh().Closed());
}

TEST(ManualTickerEnd, StopWithoutSubscriptionsFinishesAtOnce) {
  Ticker t = NewManual(rt::Chan<Time>(0));
  t.Stop();
  EXPECT_TRUE(t.FinishCh().Closed());
}

}  // namespace
}  // namespace qx::polytick
