/*
 * Checks how the vacuum-event text is read and how the entry options reach the process-wide
 * settings. The first test runs a table of texts through ParseVacuumEvents, comparing either the
 * thresholds or the start of the error. The second applies two sets of options in turn, and its
 * later checks depend on what the first call left behind.
 */
#include "qx_pgsql_metrics/setup.h"

#include <gtest/gtest.h>

#include "core/digest/settings.h"
#include "metricagent/options.h"

namespace qx::main {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(VacuumEventsTest, LevelsDurationsAndTheirErrors) {
  struct Case {
    std::string value;
    VacuumThresholds want;
    std::string error;  // empty: ok
  } cases[] = {
      {"", {}, ""},
      {"info:1m,warn:30m", {{"info", minutes(1)}, {"warn", minutes(30)}}, ""},
      {",crit:1h,,", {{"crit", minutes(60)}}, ""},
      {"info:1m,info:2m", {{"info", minutes(2)}}, ""},  // a later item wins
      {"debug:1m", {}, "Bad pg-vacuum-events level \"debug\" in \"debug:1m\""},
      {"info:1x", {}, "Bad pg-vacuum-events duration \"1x\" in \"info:1x\": "},
      {"info", {}, "Bad pg-vacuum-events level:dur \"info\" in \"info\""},
      {"info:1m:2m", {}, "Bad pg-vacuum-events level:dur \"info:1m:2m\" in \"info:1m:2m\""},
      {"warn:", {}, "Bad pg-vacuum-events duration \"\" in \"warn:\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseVacuumEvents(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // Only the start is compared, since a duration error goes on with the parser's own words.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

TEST(EntrySettingsTest, ExplainsOffWithoutSamplingTruncationAndStatementCopy) {
  EntryOptions o;
  // Set returns an error, which is false when the value was accepted.
  ASSERT_FALSE(o.enable_explains.Set("true"));
  o.enable_stat_stmts = true;
  o.truncate_digests_length = 300;
  o.pg_vacuum_events = "warn:10m";
  metricagent::GlobalOptions().disable_sampling = true;
  ApplyEntrySettings(o);
  // The flag is global, so it goes back before any check can fail.
  metricagent::GlobalOptions().disable_sampling = false;
  EXPECT_EQ(o.enable_explains.String(), "false");
  EXPECT_EQ(digest::MaxDigestLength(), 300);
  EXPECT_TRUE(ProcessEntrySettings().stat_stmts_requested);
  EXPECT_EQ(ProcessEntrySettings().vacuum_thresholds, (VacuumThresholds{{"warn", minutes(10)}}));

  // With sampling on, EXPLAIN stays as configured; 0 leaves the digest
  // length alone.
  EntryOptions p;
  ASSERT_FALSE(p.enable_explains.Set("true"));
  p.truncate_digests_length = 0;
  ApplyEntrySettings(p);
  EXPECT_EQ(p.enable_explains.String(), "true");
  // The 300 comes from the first call; a length of 0 does not reset it.
  EXPECT_EQ(digest::MaxDigestLength(), 300);
  EXPECT_FALSE(ProcessEntrySettings().stat_stmts_requested);
  // Each call replaces the thresholds as a whole, so "warn" is gone.
  EXPECT_TRUE(ProcessEntrySettings().vacuum_thresholds.empty());
}

}  // namespace
}  // namespace qx::main
