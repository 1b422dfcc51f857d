#include "action/action.h"

#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "rt/task.h"

namespace qx::action {
namespace {

using namespace std::chrono_literals;

class FakeClient : public EventClient {
 public:
  rt::Error Create(const api_client::Event& e) override {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
    return rt::Error();
  }
  std::vector<api_client::Event> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  std::mutex mu;
  std::vector<api_client::Event> events;
};

TEST(Timer, FinishedRunAboveMaximumReportsAtDone) {
  auto client = std::make_shared<FakeClient>();
  TimerOptions defaults;
  defaults.Stale = 60s;
  Configure(client, 9, defaults);
  auto t = Start("uptime", 50ms, 0s);
  rt::Sleep(80ms);
  rt::Duration d = t->Done();
  EXPECT_GE(d, 80ms);
  EXPECT_EQ(t->Done(), d);  // a second Done returns the same and sends nothing
  auto ev = client->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "Stale Action");
  EXPECT_EQ(ev[0].Level, "warn");
  EXPECT_EQ(ev[0].Host, 9u);
  EXPECT_EQ(ev[0].Message.rfind("Action \"uptime\" completed after ", 0), 0u) << ev[0].Message;
  // Within its maximum: nothing.
  auto quick = Start("quick", 5s, 0s);
  quick->Done();
  EXPECT_EQ(client->Events().size(), 1u);
}

TEST(Timer, StaleWatchReportsWhileRunningAndAgainAtDone) {
  auto client = std::make_shared<FakeClient>();
  TimerOptions opts;
  opts.Stale = 100ms;
  opts.LevelStale = "crit";
  auto t = NewTimer(client, 3, "SHOW ALL", opts);
  rt::Sleep(250ms);
  auto ev = client->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Level, "crit");
  EXPECT_EQ(ev[0].Message.rfind("Action \"SHOW ALL\" stale after ", 0), 0u);
  t->Done();  // exceeded because the watch fired, though no maximum is set
  ev = client->Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Level, "warn");
  EXPECT_EQ(ev[1].Message.rfind("Action \"SHOW ALL\" completed after ", 0), 0u);
  // A timer done before its stale time never fires.
  auto fast = NewTimer(client, 3, "fast", opts);
  fast->Done();
  rt::Sleep(200ms);
  EXPECT_EQ(client->Events().size(), 2u);
}

TEST(Timer, EWMAJudgesTheAverage) {
  auto client = std::make_shared<FakeClient>();
  Configure(client, 1, TimerOptions{});
  EWMAContext ctx = NewDefaultEWMAContext();
  ctx.Opts.MaxExpected = 30ms;
  ctx.Opts.MsgDone = [](rt::Duration d) { return std::to_string(d.count()); };
  ctx.avg->Set(1e6);  // a history of 1 ms runs
  auto slow = ctx.Start("size scan");
  rt::Sleep(100ms);
  rt::Duration run = slow->Done();
  // One slow run moves the average only by 2/31 of the way: not reported.
  EXPECT_TRUE(client->Events().empty());
  ctx.avg->Set(40e6);  // a trend of 40 ms runs
  auto next = ctx.Start("size scan");
  next->Done();
  auto ev = client->Events();
  ASSERT_EQ(ev.size(), 1u);
  // The message carries the average, not the run's own time.
  EXPECT_LT(std::stoll(ev[0].Message), run.count());
  EXPECT_GT(std::stoll(ev[0].Message), 30'000'000);
}

}  // namespace
}  // namespace qx::action
