// The vacuum-age collector against the test bed's server.
#include "qx_pgsql_metrics/vacuum.h"

#include <chrono>
#include <thread>

#include "dbagent/options.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/collector_test_util.h"

namespace qx::main {
namespace {

polytick::Time At(uint32_t s) { return polytick::Time(std::chrono::seconds(s)); }

TEST(VacuumAges, WarnsUntilAVacuumIsSeenThenRepeatsTheAgeEverySecond) {
  // Set before the thread starts, because the collector takes the host id once on entry.
  dbagent::GlobalOptions().host_id = 17;
  testutil::FreshDatabase("vacdb");
  testutil::Psql("CREATE TABLE t (x int); INSERT INTO t VALUES (1)", "vacdb");
  dbcontrol::DB db = testutil::OpenDB("vacdb");
  // Room for every sample of the test, about sixty, so the collector does not block in Send while
  // the test is feeding ticks.
  rt::Chan<telemetry::Sample> metrics(400);
  rt::Chan<polytick::Time> ticks(1);
  auto state = checkin::Start("getVacuumMetrics");
  std::thread task([&] { getVacuumMetrics(metrics, ticks, db, *state); });

  ticks.Send(At(1000));  // read: no table was ever vacuumed
  ticks.Send(At(1001));
  ticks.Send(At(1002));  // taken once tick 1000 was handled
  EXPECT_EQ(state->Get(), "Warn");
  EXPECT_EQ(metrics.Len(), 0u);
  testutil::Psql("VACUUM t", "vacdb");
  // These are the ticks counted 3 to 60 from tick 1000, all between two reads, so the VACUUM just
  // made must stay unseen.
  for (uint32_t t = 1003; t < 1061; ++t) ticks.Send(At(t));
  EXPECT_EQ(metrics.Len(), 0u) << "not read again before the 61st tick";
  // 1061 - 1000 = 61, the second read.
  ticks.Send(At(1061));  // read
  auto s = metrics.RecvFor(std::chrono::seconds(30));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value->Timestamp, 1061u);
  const auto& vac = s.value->Points->at("pgsql.vacuum.time_since_last_vacuum");
  EXPECT_EQ(vac.Type, 'g');
  EXPECT_GT(vac.Value, 0);
  // 600e6 microseconds is ten minutes, ample for a VACUUM made moments ago.
  EXPECT_LT(vac.Value, 600e6);  // microseconds
  ticks.Send(At(1062));         // repeated without a read
  auto again = metrics.RecvFor(std::chrono::seconds(30));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value->Timestamp, 1062u);
  EXPECT_EQ(again.value->Points->at("pgsql.vacuum.time_since_last_vacuum").Value, vac.Value);
  // Compares the pointers: the repeated sample must carry its own points, not share those of the
  // one already sent.
  EXPECT_NE(again.value->Points, s.value->Points);
  EXPECT_EQ(state->Get(), "OK");

  // A failing later read keeps the task and sends nothing on that tick.
  testutil::RestoreStderr restore;
  auto lines = testutil::LogLines::Install();
  db.Close();
  // Ends on tick 1122, counted 122 = 2 * 61, which is the next read and meets the closed database.
  for (uint32_t t = 1063; t <= 1122; ++t) ticks.Send(At(t));
  while (metrics.TryRecv().ok()) {
  }
  // With one buffer slot, this send returns only once tick 1122 has been taken.
  ticks.Send(At(1123));
  ticks.Close();
  // The log is checked after the join, when the failed read has surely been logged.
  task.join();
  EXPECT_TRUE(lines->Has("vacuum metrics query failed:"));
  EXPECT_FALSE(lines->Has("aborting"));
}

TEST(VacuumAges, FirstReadFailingEndsTheTask) {
  testutil::RestoreStderr restore;
  auto lines = testutil::LogLines::Install();
  dbcontrol::DB db = testutil::OpenDB();
  db.Close();
  rt::Chan<telemetry::Sample> metrics(400);
  rt::Chan<polytick::Time> ticks(1);
  auto state = checkin::Start("getVacuumMetrics");
  // The buffer slot takes the tick before anyone receives, so the collector can run on the test's
  // own thread. The channel stays open, so only the failed read can make the call return.
  ticks.Send(At(1));
  getVacuumMetrics(metrics, ticks, db, *state);  // returns by itself
  EXPECT_TRUE(lines->Has("aborting vacuum metrics due to query failure: sql: database is closed"));
}

}  // namespace
}  // namespace qx::main
