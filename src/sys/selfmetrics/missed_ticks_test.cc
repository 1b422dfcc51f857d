/*
 * Drives a ticker by hand through a feed channel while GetMissedMultiticks polls it every 20 ms in
 * another task. One subscription is started but never read and one is never started, so just the
 * first loses ticks.
 */
#include "sys/selfmetrics/missed_ticks.h"

#include "gtest/gtest.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::sys {
namespace {

using namespace std::chrono_literals;

TEST(GetMissedMultiticks, ReportsDroppedTicksAndEndsWhenTickersStop) {
  rt::Chan<polytick::Time> feed(0);
  polytick::Ticker ticker = polytick::NewManual(feed);
  polytick::Subscriber busy = ticker.Subscribe("getPgStatActivity");
  busy.C();  // started, never read: every tick after the first is dropped
  polytick::Subscriber idle = ticker.Subscribe("SendLoop");
  (void)idle;  // never started: loses nothing
  rt::Chan<telemetry::Sample> metrics(100);
  rt::WaitGroup wg;
  wg.Add(1);
  rt::Go("missed", [&] {
    GetMissedMultiticks(metrics, 5, "qx-pgsql-metrics", {ticker}, 20ms);
    wg.Done();
  });
  auto first = metrics.RecvFor(10s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value->Host, 5u);
  ASSERT_EQ(first.value->GetNumMetrics(), 1u);
  // Nothing has been fed yet, so the sum is the sample's single point.
  EXPECT_EQ(first.value->Points->at("agents.qx_pgsql_metrics.dropped_ticks").Value, 0);
  for (int i = 0; i < 4; ++i) feed.Send(std::chrono::system_clock::now());
  // Of the four ticks one waits unread and three are dropped. The ticker counts them in its own
  // time, hence the wait.
  ASSERT_TRUE(testbed::WaitUntil([&] { return ticker.Dropped() == 3; }, 10s));
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    auto s = metrics.RecvFor(10s);
    ASSERT_TRUE(s.ok());
    auto it = s.value->Points->find("agents.qx_pgsql_metrics.getpgstatactivity.dropped_ticks");
    // Samples from rounds in which the total did not move carry no subscription points and are
    // passed over.
    if (it == s.value->Points->end()) continue;
    seen = true;
    EXPECT_EQ(it->second.Value, 3);
    EXPECT_EQ(it->second.Type, 'g');
    EXPECT_EQ(s.value->Points->at("agents.qx_pgsql_metrics.dropped_ticks").Type, 'c');
    EXPECT_EQ(s.value->Points->count("agents.qx_pgsql_metrics.sendloop.dropped_ticks"), 0u);
    EXPECT_EQ(s.value->Points->count("agents.qx_pgsql_metrics.ticker.dropped_ticks"), 0u);
  }
  EXPECT_TRUE(seen);
  // This ticker is the only one, so stopping it makes the task return at its next round and lets
  // wg.Wait finish.
  ticker.Stop();
  wg.Wait();
}

}  // namespace
}  // namespace qx::sys
