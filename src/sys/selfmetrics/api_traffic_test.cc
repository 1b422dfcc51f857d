/*
 * Runs GetApiTraffic in its own task against scripted statistics, one entry for each tick, and
 * reads the samples after the task has ended.
 */
#include "sys/selfmetrics/api_traffic.h"

#include "gtest/gtest.h"
#include "rt/task.h"

namespace qx::sys {
namespace {

TEST(GetApiTraffic, TotalsAndGrowth) {
  std::vector<api_client::Stats> script = {
      {0, 0, {}},
      {3, 1500, {{"hosts", 1000}, {"events", 500}}},
      {5, 2000, {{"hosts", 1500}, {"events", 500}}},
  };
  // Moves on with each reading, so the number of ticks sent must not exceed the script's three
  // entries.
  size_t next = 0;
  rt::Chan<polytick::Time> ticks(0);
  // Room for ten samples lets the task send all three before anyone receives.
  rt::Chan<telemetry::Sample> metrics(10);
  auto state = checkin::Start("GetApiTraffic");
  rt::WaitGroup wg;
  wg.Add(1);
  rt::Go("traffic", [&] {
    GetApiTraffic(metrics, 4, "qx-pgsql-metrics", ticks, state.get(),
                  [&] { return script[next++]; });
    wg.Done();
  });
  // No tick has been sent yet, so no sample can have set the state to OK.
  EXPECT_EQ(state->Get(), "Started");
  for (int i = 0; i < 3; ++i) ticks.Send(std::chrono::system_clock::now());
  // Closing the channel ends the task's loop, which wg.Wait depends on.
  ticks.Close();
  wg.Wait();
  EXPECT_EQ(state->Get(), "OK");
  state->Exit();
  auto first = *metrics.Recv();
  EXPECT_EQ(first.GetNumMetrics(), 2u);  // no traffic: both totals at 0, no growth points
  EXPECT_EQ(first.Points->at("agents.qx_pgsql_metrics.api.total.req_count").Value, 0);
  auto second = *metrics.Recv();
  EXPECT_EQ(second.Points->at("agents.all.api.total.bytes_sent").Value, 1500);
  EXPECT_EQ(second.Points->at("agents.qx_pgsql_metrics.api.hosts.bytes_sent").Type, 'd');
  auto third = *metrics.Recv();
  // Growth since the second reading, 2000 - 1500, while the agent's own total stays at 2000.
  EXPECT_EQ(third.Points->at("agents.all.api.total.bytes_sent").Value, 500);
  EXPECT_EQ(third.Points->at("agents.all.api.total.req_count").Value, 2);
  EXPECT_EQ(third.Points->at("agents.all.api.total.req_count").Type, 'c');
  EXPECT_EQ(third.Points->at("agents.qx_pgsql_metrics.api.total.bytes_sent").Value, 2000);
  EXPECT_EQ(third.Host, 4u);
}

}  // namespace
}  // namespace qx::sys
