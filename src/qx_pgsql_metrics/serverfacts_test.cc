// The server-fact offer and the extension versions.
#include "qx_pgsql_metrics/serverfacts.h"

#include <thread>

#include "gtest/gtest.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/process_values.h"

namespace qx::main {
namespace {

// Ticks are built from whole seconds; sendServerInfo is tested by how many of them it gets.
polytick::Time At(uint32_t s) { return polytick::Time(std::chrono::seconds(s)); }

TEST(ServerFacts, ThresholdOfferedEverySixtyTicksWhenKnown) {
  struct Case {
    uint64_t ms;
    size_t facts;  // after 130 ticks
  };
  // With 130 ticks the 60th and the 120th are due, so a threshold of 250 gives two facts; 0 counts
  // as unknown and gives none.
  for (const Case& c : std::vector<Case>{{0, 0}, {250, 2}}) {
    LogMinDurationStatement().Set(c.ms);
    // Room for 512 facts means that none is dropped here, so the count shows how many were
    // offered.
    rt::Chan<common::MetricAgentData> info(512);
    rt::Chan<polytick::Time> ticks(1);
    auto state = checkin::Start("sendServerInfo");
    std::thread task([&] { sendServerInfo(info, ticks, *state); });
    for (uint32_t t = 1; t <= 59; ++t) ticks.Send(At(t));
    // The task may still be behind by a tick or so, but none of the first 59 is due, so the check
    // holds however far it has got.
    EXPECT_EQ(info.Len(), 0u);
    for (uint32_t t = 60; t <= 130; ++t) ticks.Send(At(t));
    // Closing the channel is what lets the task return; the facts are counted only after the join.
    ticks.Close();
    task.join();
    ASSERT_EQ(info.Len(), c.facts) << c.ms;
    if (c.facts > 0) {
      common::MetricAgentData d = *info.Recv();
      EXPECT_EQ(d.Type, common::MetricAgentDataVariable);
      EXPECT_EQ(d.Name, "log_min_duration_statement");
      EXPECT_EQ(d.Value, "250");
    }
    EXPECT_EQ(state->Get(), "OK");
  }
  // A full link drops the fact without blocking; no link returns at once.
  LogMinDurationStatement().Set(250);
  rt::Chan<common::MetricAgentData> full(1);
  full.Send({});
  // The calls below run on this thread, so the channel must hold all 60 ticks at once or Send
  // would wait with no reader.
  rt::Chan<polytick::Time> ticks(100);
  for (uint32_t t = 1; t <= 60; ++t) ticks.Send(At(t));
  ticks.Close();
  auto state = checkin::Start("sendServerInfo");
  sendServerInfo(full, ticks, *state);
  // The tick channel is nil as well, so the call has to return before it waits for a tick.
  sendServerInfo(rt::Chan<common::MetricAgentData>(), rt::Chan<polytick::Time>(), *state);
  // The threshold is process-wide and would otherwise carry over into later tests.
  LogMinDurationStatement().Set(0);
}

TEST(ServerFacts, ExtensionVersionsOfTheRealServer) {
  dbcontrol::DB db = testutil::OpenDB();
  rt::Chan<sendstuff::Vars> vars(10);
  sendExtVersions(db, vars);
  ASSERT_EQ(vars.Len(), 1u);
  sendstuff::Vars v = *vars.Recv();
  ASSERT_EQ(v.count("extensions|pg_stat_statements|version"), 1u);
  EXPECT_FALSE(v["extensions|pg_stat_statements|version"].empty());
}

TEST(ServerFacts, ExtensionNamesCleanedAndIncompleteRowsLeftOut) {
  testutil::RestoreStderr restore;
  auto lines = testutil::LogLines::Install();
  rt::Chan<sendstuff::Vars> vars(10);
  // ' My-Ext.Two ' and 'my ext two' clean to the same name, so the later version 1.1 replaces 1.0
  // and one extension is counted. The rows with a null, empty or blank field are left out.
  testutil::FakeView("pg_available_extensions",
                     "SELECT * FROM (VALUES (' My-Ext.Two ', ' 1.0 '), ('noversion', NULL), "
                     "('', '2.0'), (NULL, '3.0'), ('blank', '  '), ('my ext two', '1.1')) "
                     "AS v(name, default_version)");
  dbcontrol::DB db = testutil::FakeDB();
  sendExtVersions(db, vars);
  ASSERT_EQ(vars.Len(), 1u);
  EXPECT_EQ(*vars.Recv(), (sendstuff::Vars{{"extensions|my_ext_two|version", "1.1"}}));
  EXPECT_TRUE(lines->Has("found 1 extensions"));

  testutil::FakeView("pg_available_extensions",
                     "SELECT 'x'::text AS name, NULL::text AS default_version");
  sendExtVersions(db, vars);
  EXPECT_EQ(vars.Len(), 0u);
  EXPECT_TRUE(lines->Has("no extensions found"));

  // The last argument makes reading the view fail with a permission error, which must be logged
  // and send nothing.
  testutil::FakeView("pg_available_extensions",
                     "SELECT 'a'::text AS name, '1'::text AS default_version", false);
  sendExtVersions(db, vars);
  EXPECT_TRUE(lines->Has("sendExtVersions query failed: pq: permission denied"));
  EXPECT_EQ(vars.Len(), 0u);
}

}  // namespace
}  // namespace qx::main
