/*
 * Drives sendFaults with made-up tick times and reads the process-wide flag to check when high
 * alert starts and ends. The tick channel has no buffer, so a completed send shows that the
 * previous tick was fully handled.
 */
#include "qx_pgsql_metrics/send_faults.h"

#include "checkin/checkin.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/process_values.h"
#include "rt/task.h"

namespace qx::main {
namespace {

using namespace std::chrono_literals;

TEST(SendFaults, HighAlertLastsTheFaultDuration) {
  rt::Chan<api_client::Event> faults(5);
  rt::Chan<polytick::Time> ticks(0);
  rt::WaitGroup wg;
  wg.Add(1);
  rt::Go("sendFaults", [&] {
    sendFaults(faults, ticks, 15s);
    wg.Done();
  });
  const auto t0 = std::chrono::system_clock::time_point{} + 1000000s;
  auto tick = [&](std::chrono::seconds at) {
    ticks.Send(t0 + at);
    ticks.Send(t0 + at);  // the second is taken only once the first was handled
  };
  tick(0s);
  EXPECT_FALSE(FaultHighAlert().Get());  // no fault yet
  // An empty channel shows that the task has taken the fault, so the next tick cannot overtake it.
  faults.Send(api_client::Event{});
  while (faults.Len() > 0) rt::Sleep(1ms);
  tick(1s);  // the fault counts from the tick before it
  EXPECT_TRUE(FaultHighAlert().Get());
  tick(15s);
  EXPECT_TRUE(FaultHighAlert().Get());
  tick(16s);
  EXPECT_FALSE(FaultHighAlert().Get());
  ticks.Close();
  wg.Wait();
  EXPECT_EQ(checkin::testing::Entry("sendFaults").Status, "OK");
}

TEST(SendFaults, FaultBeforeTheFirstTickCountsFromIt) {
  rt::Chan<api_client::Event> faults(5);
  rt::Chan<polytick::Time> ticks(0);
  rt::WaitGroup wg;
  wg.Add(1);
  // The flag is shared by the whole process, so a value left by another test is cleared first.
  FaultHighAlert().Set(false);
  faults.Send(api_client::Event{});
  rt::Go("sendFaults", [&] {
    sendFaults(faults, ticks, 15s);
    wg.Done();
  });
  while (faults.Len() > 0) rt::Sleep(1ms);
  const auto t0 = std::chrono::system_clock::time_point{} + 1000000s;
  ticks.Send(t0);
  // This send returns once the first tick was handled, and 15 s is still within the limit, so the
  // flag is true whether or not this tick is done.
  ticks.Send(t0 + 15s);
  EXPECT_TRUE(FaultHighAlert().Get());
  ticks.Send(t0 + 16s);
  ticks.Send(t0 + 16s);
  EXPECT_FALSE(FaultHighAlert().Get());
  ticks.Close();
  wg.Wait();
}

}  // namespace
}  // namespace qx::main
