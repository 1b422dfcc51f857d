/*
 * Feeds made-up query events into Families and checks the points that Flush returns, by name and
 * value. Ev sets an id and a duration in nanoseconds, Add counts the event, Flush yields the
 * sample and starts the counts afresh, and PointsOf turns the sample into a plain map. The
 * families read the fixture's Options through a pointer, so a test can change an option halfway
 * and see the next Add obey it. The last test adds a tag detector and an event client that records
 * what it is sent.
 */
#include "dbagent/families.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/ident/ident.h"
#include "dbagent/histogram.h"
#include "dbagent/test_event.h"
#include "log/log.h"
#include "testbed/log_lines.h"

namespace qx::dbagent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

TestEvent Ev(uint64_t id, int64_t ns) {
  TestEvent e;
  e.id = id;
  e.duration = rt::Duration(ns);
  return e;
}

using Points = std::map<std::string, double>;

// Keeps the values and drops the types, so checks of Type go to the sample itself. The result is a
// copy and outlives a temporary sample. Reading it with p[name] adds a missing name with value 0,
// so presence needs contains or a matcher.
Points PointsOf(const telemetry::Sample& s) {
  Points p;
  for (const auto& [name, sp] : *s.Points) p[name] = sp.Value;
  return p;
}

class FamiliesTest : public ::testing::Test {
 protected:
  FamiliesTest() { o_.host_id = 42; }
  // No event client is passed here; the test that expects an event builds its Families itself.
  Families Make() { return Families(&o_, {"qx_pgsql_metrics", "pgsql"}, nullptr, 1000); }
  Options o_;
};

// 731000 ns is 731 µs and lands in the 500 to 1000 µs band, 1001 µs in the next one. Upper bounds
// are inclusive, so exactly one second joins 999999 µs in the band that ends at 1000000 µs, and
// the infinite band stays at 0. One second counts as slow, a microsecond less does not.
TEST_F(FamiliesTest, OneSecondOfQueries) {
  Families f = Make();
  f.Add(Ev(0x4f9b833ee040e276, 731000));
  f.Add(Ev(2, 1000000000));
  f.Add(Ev(3, 999999000));
  f.Add(Ev(4, 1001000));
  auto s = f.Flush(2000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(uint32_t{s->Timestamp}, 2000u);
  Points p = PointsOf(*s);
  EXPECT_EQ(p["host.queries.q.4f9b833ee040e276.tput"], 1);
  EXPECT_EQ(p["host.queries.q.4f9b833ee040e276.time_us"], 731);
  EXPECT_EQ(p["host.queries.q.4f9b833ee040e276.p99_latency_us"], 731);
  EXPECT_EQ(p["host.queries.q.0000000000000002.slow.tput"], 1);
  EXPECT_FALSE(p.contains("host.queries.q.0000000000000003.slow.tput"));
  EXPECT_EQ(p["host.queries.q.0000000000000004.time_us"], 1001);
  EXPECT_EQ(p["host.totals.queries.tput"], 4);
  EXPECT_EQ(p["host.totals.queries.slow.tput"], 1);
  EXPECT_EQ(p["host.dbs.shop.tput"], 4);
  EXPECT_EQ(p["host.users.app.tput"], 4);
  EXPECT_EQ(p["host.verbs.select.tput"], 4);
  EXPECT_EQ(p["host.callers.10_1_2_3.tput"], 4);
  EXPECT_EQ(p["host.totals.queries.latency.band_0000500us_0001000us.count"], 1);
  EXPECT_EQ(p["host.totals.queries.latency.band_0001000us_0005000us.count"], 1);
  EXPECT_EQ(p["host.totals.queries.latency.band_0640000us_1000000us.count"], 2);
  EXPECT_EQ(p["host.totals.queries.latency.band_1000000us_inf.count"], 0);
  EXPECT_EQ(p["agents.qx_pgsql_metrics.queries.tput"], 4);
  EXPECT_EQ(s->Points->at("agents.qx_pgsql_metrics.queries.tput").Type, telemetry::kCounter);
  EXPECT_EQ(s->Points->at("host.dbs.shop.tput").Type, telemetry::kCount);

  // Everything was reset: the next second has only the zero bands and the
  // running counters.
  s = f.Flush(2001);
  ASSERT_TRUE(s);
  p = PointsOf(*s);
  // Thirteen bands and two others make 15 points. The size has to be read before any p[name],
  // which could add an entry.
  EXPECT_EQ(p.size(), 13u + 2u);
  EXPECT_EQ(p["agents.qx_pgsql_metrics.queries.tput"], 4);
  // A minute without events removes the families: no sample at all.
  f.MinuteTick();
  EXPECT_EQ(f.QueryFamilies(), 0u);
  EXPECT_FALSE(f.Flush(2002));
}

TEST_F(FamiliesTest, HistogramNames) {
  histogram h = newLatencyHistogram();
  ASSERT_EQ(h.bands().size(), 13u);
  EXPECT_EQ(h.bands()[0].name, "host.totals.queries.latency.band_0000000us_0000100us.count");
  EXPECT_EQ(h.bands()[1].name, "host.totals.queries.latency.band_0000100us_0000500us.count");
  EXPECT_EQ(h.bands()[12].name, "host.totals.queries.latency.band_1000000us_inf.count");
  h.Inc(0.000001);  // 1 µs or less is not counted
  h.Inc(0.0000011);
  h.Inc(5);
  EXPECT_EQ(h.bands()[0].count, 1u);
  EXPECT_EQ(h.bands()[12].count, 1u);
}

// A zero duration adds neither tput nor time and leaves the bands at 0, yet warnings, affected
// rows and errors still count. The error text is lowercased with its space made an underscore, and
// the query family gets four error points: plain, by type, by text and by both.
TEST_F(FamiliesTest, ZeroDurationAndWarningsOnly) {
  Families f = Make();
  TestEvent e = Ev(7, 0);
  e.warnings = 2;
  e.affected = 5;
  e.error = "Deadlock Detected";
  f.Add(e);
  Points p = PointsOf(*f.Flush(2000));
  EXPECT_FALSE(p.contains("host.queries.q.0000000000000007.tput"));
  EXPECT_FALSE(p.contains("host.queries.q.0000000000000007.time_us"));
  EXPECT_EQ(p["host.queries.q.0000000000000007.warnings.tput"], 2);
  EXPECT_EQ(p["host.queries.q.0000000000000007.affected_rows.tput"], 5);
  EXPECT_EQ(p["host.queries.q.0000000000000007.errors.tput"], 1);
  EXPECT_EQ(p["host.queries.q.0000000000000007.errors.pgsql.tput"], 1);
  EXPECT_EQ(p["host.queries.q.0000000000000007.errors.deadlock_detected.tput"], 1);
  EXPECT_EQ(p["host.queries.q.0000000000000007.errors.pgsql.deadlock_detected.tput"], 1);
  EXPECT_EQ(p["host.dbs.shop.errors.tput"], 1);
  EXPECT_FALSE(p.contains("host.dbs.shop.errors.pgsql.tput"));    // no type outside query families
  EXPECT_FALSE(p.contains("host.totals.queries.warnings.tput"));  // totals only with a count
  EXPECT_EQ(p["host.totals.queries.latency.band_0000000us_0000100us.count"], 0);
  f.MinuteTick();
  EXPECT_EQ(f.QueryFamilies(), 0u);
}

TEST_F(FamiliesTest, ActionsSelectTheKind) {
  Families f = Make();
  // The match is exact: "Query" with a capital, "x" and the empty action select no kind. Had
  // "Query" counted as q, that family would read 2 and the agent's total would exceed 5.
  for (const char* action : {"query", "execute", "fetch", "prepare", "close", "Query", "x", ""}) {
    TestEvent e = Ev(9, 1000);
    e.action = action;
    f.Add(e);
  }
  Points p = PointsOf(*f.Flush(2000));
  for (char k : std::string("qefpc")) {
    EXPECT_EQ(p[std::string("host.queries.") + k + ".0000000000000009.tput"], 1) << k;
  }
  EXPECT_EQ(p["agents.qx_pgsql_metrics.queries.tput"], 5);
}

// Names are trimmed, lowercased and scrubbed: " Sales-2018 " becomes sales_?, its digits replaced
// because digest_metrics is on. A caller loses brackets and port, and a run of colons becomes one
// underscore, so [fe80::1 gives fe80_1 even without its closing bracket.
TEST_F(FamiliesTest, DimensionNames) {
  o_.digest_metrics = true;
  struct Case {
    std::string db, user, origin;
    std::vector<std::string> want;
  } cases[] = {
      {" Sales-2018 ",
       "App User",
       "[::1]:5432",
       {"host.dbs.sales_?.tput", "host.users.app_user.tput", "host.callers.1.tput"}},
      {"shop", "app", "10.0.0.5:41000", {"host.callers.10_0_0_5.tput"}},
      {"shop", "app", "[fe80::1", {"host.callers.fe80_1.tput"}},
  };
  for (const Case& c : cases) {
    Families f = Make();
    TestEvent e = Ev(1, 1000);
    e.database = c.db;
    e.user = c.user;
    e.origin = c.origin;
    f.Add(e);
    Points p = PointsOf(*f.Flush(2000));
    for (const auto& name : c.want) EXPECT_EQ(p[name], 1) << name;
  }
  // Names that scrub to nothing add no family.
  Families f = Make();
  TestEvent e = Ev(1, 1000);
  e.database = " -- ";
  e.origin = "[]:5432";
  e.user.clear();
  f.Add(e);
  for (const auto& [name, v] : PointsOf(*f.Flush(2000))) {
    EXPECT_THAT(name, ::testing::Not(::testing::AnyOf(HasSubstr("host.dbs."), HasSubstr("callers"),
                                                      HasSubstr("users"))));
  }
}

TEST_F(FamiliesTest, TagFamilies) {
  Families f = Make();
  TestEvent e = Ev(1, 1000);
  e.tags = {{"app", "web"}};
  f.Add(e);
  // An event that carries the qxopts tag makes no tag families, not even for its app tag.
  TestEvent internal = Ev(2, 1000);
  internal.tags = {{"qxopts", "sampleexplain"}, {"app", "agent"}};
  f.Add(internal);
  Points p = PointsOf(*f.Flush(2000));
  EXPECT_EQ(p["host.queries.tagged.app.web.tput"], 1);
  EXPECT_FALSE(p.contains("host.queries.tagged.app.agent.tput"));
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], 1);
  // Contains proves that the point is there; p[name] would give 0 for a missing one too.
  EXPECT_THAT(p, Contains(Pair("agents.qx_pgsql_metrics.tags.avg_tput", 0)));

  // Takes effect at the next Add, since f holds a pointer to o_. The family for app.web still
  // exists but has counted nothing since the last Flush, so it sends no point.
  o_.disable_tagging = true;
  f.Add(e);
  EXPECT_EQ(f.TagFamilies(), 1u);  // the old one, until the minute tick
  p = PointsOf(*f.Flush(2001));
  EXPECT_FALSE(p.contains("host.queries.tagged.app.web.tput"));
  EXPECT_EQ(p["host.queries.q.0000000000000001.tput"], 1);
}

class FakeEvents : public eventreporter::EventClient {
 public:
  rt::Error Create(const api_client::Event& e) override {
    sent.push_back(e);
    return {};
  }
  std::vector<api_client::Event> sent;
};

// A detector that reads a high rate at its next tag (20 new pairs a second
// for four buckets).
tagrate::Detector HighDetector() {
  // Each value joins t and k, such as 9090_3, so 5 times and 20 rounds give 100 distinct pairs.
  tagrate::Detector d = tagrate::NewDetector(7500, 60, 10, [] { return 9000; }).value();
  for (uint32_t t : {9000u, 9090u, 9180u, 9270u, 9360u}) {
    for (int k = 0; k < 20; ++k) d.AddTag("warm", std::to_string(t) + "_" + std::to_string(k), t);
  }
  return d;
}

// The few case has to run first: both share o_ and events, and the many case switches tagging off
// in o_, after which no tag family would be made.
TEST_F(FamiliesTest, HighTagRateSwitchesTagMetricsOff) {
  auto logs = std::make_shared<testbed::LogLines>();
  log::SetSink(logs);
  auto events = std::make_shared<FakeEvents>();

  // Too few tag families for a real flood: a misfire, tags stay on.
  Families few(&o_, {"qx_pgsql_metrics", "pgsql"}, events, 9360);
  few.SetTagDetectorForTest(HighDetector());
  TestEvent e = Ev(1, 1000);
  e.tags = {{"req", "1"}};
  few.Add(e);
  few.Flush(9361);
  EXPECT_FALSE(o_.disable_tagging);
  EXPECT_TRUE(few.HasTagDetector());
  EXPECT_THAT(events->sent, IsEmpty());

  Families many(&o_, {"qx_pgsql_metrics", "pgsql"}, events, 9360);
  many.SetTagDetectorForTest(HighDetector());
  // A hundred different values make 100 tag families, no longer below the limit of 100 that the
  // misfire message names, so Flush acts on the detector.
  for (int k = 0; k < 100; ++k) {
    e.tags = {{"req", std::to_string(k)}};
    many.Add(e);
  }
  Points p = PointsOf(*many.Flush(9361));
  EXPECT_TRUE(o_.disable_tagging);
  EXPECT_FALSE(many.HasTagDetector());
  EXPECT_FALSE(p.contains("host.totals.queries.tagged.tput"));
  ASSERT_EQ(events->sent.size(), 1u);
  EXPECT_EQ(events->sent[0].Type, "High Distinct Tag Rate");
  EXPECT_EQ(events->sent[0].Metric, "agents.qx_pgsql_metrics.tags.avg_tput");
  EXPECT_EQ(events->sent[0].Host, 42u);
  std::string all;
  for (const auto& l : logs->Take()) all += l;
  // Puts the stderr sink back so that later tests do not log into this one's buffer.
  log::SetSink(log::StderrSink());
  EXPECT_THAT(all, HasSubstr("tagrate detector misfire: 1 < 100 tags"));
  EXPECT_THAT(all, HasSubstr("cannot blacklist individual tags [\"req\"]; disabling tag metrics"));
  // Off for good: new tags make no families.
  many.Add(e);
  EXPECT_EQ(many.TagFamilies(), 0u);
}

}  // namespace
}  // namespace qx::dbagent
