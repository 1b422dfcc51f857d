/*
 * Runs whole chains over hand-made events and compares the printed verdicts, which shows how the
 * filters act together. Query makes an ordinary event and Chain a chain whose random draw is
 * fixed. A chain remembers the queries it has judged, so the ids, the times and the order of the
 * checks are part of each case.
 */
#include "queryagent/samplechain/samplechain.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proto/query/query.h"
#include "queryagent/filter/record.h"

namespace qx::samplechain {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

ts::TimePoint At(int64_t s) { return ts::TimePoint(seconds(s)); }

// With the default settings 10 ms is neither slow enough to be important nor short enough to be
// unimportant, so the duration adds no flag.
filter::Record Query(uint64_t id, rt::Duration d = milliseconds(10)) {
  filter::Record e;
  e.query_id = id;
  e.duration = d;
  e.text = "select 1";
  return e;
}

// A constant 0.0 replaces the random generator, so the sampling verdicts are the same on each run.
filter::FilterChain Chain(const Settings& s = {}, const pattern::PatternFilter* p = nullptr) {
  auto chain = New(s, p, [] { return 0.0; });
  EXPECT_TRUE(chain.ok()) << chain.error().message();
  return std::move(chain).value();
}

TEST(SampleChainTest, DefaultChain) {
  const pattern::PatternFilter open;
  filter::FilterChain chain = Chain({}, &open);
  auto check = [&chain](int64_t t, const filter::Record& e) {
    return chain.Check(At(t), e).String();
  };

  // Five new queries a second are sampled; the sixth is recorded all the same.
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(check(1000, Query(id)), "[SAMPLE]") << id;
  EXPECT_EQ(check(1000, Query(6)), "[DROP]");
  // Second 1001 has room again, but query 6 was seen one second ago, well within the 360-second
  // interval.
  EXPECT_EQ(check(1001, Query(6)), "[DROP]");
  EXPECT_EQ(check(1005, Query(1)), "[DROP]");
  // 1366 is 361 seconds after query 1 was last checked at 1005, just past the default interval.
  EXPECT_EQ(check(1366, Query(1)), "[SAMPLE]");

  // A zero duration marks the event unimportant but does not stop a new query from being sampled.
  EXPECT_EQ(check(2000, Query(10, nanoseconds(0))), "[SAMPLE|UNIMPORTANT]");
  EXPECT_EQ(check(2010, Query(10, nanoseconds(0))), "[DROP|UNIMPORTANT]");
  // 1000 ns is still unimportant and 2000 ns is not, so the boundary lies between these two
  // checks.
  EXPECT_EQ(check(2020, Query(11, nanoseconds(1000))), "[SAMPLE|UNIMPORTANT]");
  EXPECT_EQ(check(2021, Query(12, nanoseconds(2000))), "[SAMPLE]");
  EXPECT_EQ(check(2022, Query(13, seconds(1))), "[SAMPLE]") << "not above the threshold";

  EXPECT_EQ(check(3000, Query(20, seconds(2))), "[SAMPLE|IMPORTANT]");
  // Five seconds later the query is still marked important, but the limit turns the sample into a
  // drop.
  EXPECT_EQ(check(3005, Query(20, seconds(2))), "[DROP|IMPORTANT|RATELIMITED]");

  // Queries 30 and 31 take 10 ms, so only the error or the warning can make them important.
  filter::Record failed = Query(30);
  failed.error = "division by zero";
  EXPECT_EQ(check(4000, failed), "[SAMPLE|IMPORTANT]");
  filter::Record warned = Query(31);
  warned.warnings = 1;
  EXPECT_EQ(check(4001, warned), "[SAMPLE|IMPORTANT]");
}

// The action must match exactly, as "Query" is dropped. The qxopts tag drops an event that has a
// text, while the same tag with an empty text passes and is marked unimportant.
TEST(SampleChainTest, EligibleEvents) {
  filter::FilterChain chain = Chain();
  const struct {
    std::string action;
    bool cursor;
    bool text_empty;
    std::vector<digest::Tag> tags;
    std::string want;
  } cases[] = {
      {"query", false, false, {}, "[SAMPLE]"},
      {"execute", false, false, {{"app", "web"}}, "[SAMPLE]"},
      {"Query", false, false, {}, "[DROP]"},
      {"prepare", false, false, {}, "[DROP]"},
      {"query", true, false, {}, "[DROP]"},
      {"query", false, false, {{"app", "web"}, {"qxopts", "sampleexplain"}}, "[DROP]"},
      {"query", false, true, {{"qxopts", "sampleexplain"}}, "[SAMPLE|UNIMPORTANT]"},
  };
  // t is both id and time, so each case is a new query in a second of its own, and neither a
  // repeat nor the cap of five a second can cause a drop.
  int64_t t = 5000;
  for (const auto& c : cases) {
    filter::Record e = Query(static_cast<uint64_t>(t));
    e.action = c.action;
    e.is_cursor_op = c.cursor;
    e.text_is_empty = c.text_empty;
    e.tags = c.tags;
    EXPECT_EQ(chain.Check(At(t++), e).String(), c.want) << c.action;
  }
}

TEST(SampleChainTest, OptionsThatRemoveAFilter) {
  // Without the long-running filter a slow query is an ordinary one.
  filter::FilterChain no_threshold = Chain({.sample_min_family_time = 0});
  EXPECT_EQ(no_threshold.Check(At(10100), Query(1, seconds(2))).String(), "[SAMPLE]");
  // No UNIMPORTANT here although the duration is zero: that flag comes from the long-running
  // filter too.
  EXPECT_EQ(no_threshold.Check(At(10101), Query(2, nanoseconds(0))).String(), "[SAMPLE]");
  // Without the probability filter nothing ordinary is sampled.
  for (Settings s : {Settings{.sample_interval = 0.5}, Settings{.max_sample_slots = 0}}) {
    filter::FilterChain chain = Chain(s);
    EXPECT_EQ(chain.Check(At(10100), Query(1)).String(), "[DROP]");
    // A slow query gets its sample from the long-running filter, so it passes without the
    // probability filter.
    EXPECT_EQ(chain.Check(At(10101), Query(1, seconds(2))).String(), "[SAMPLE|IMPORTANT]");
  }
  // Without the limit a query may be important twice a minute.
  filter::FilterChain no_limit = Chain({.sample_rate_limit = 0});
  EXPECT_EQ(no_limit.Check(At(10120), Query(1, seconds(2))).String(), "[SAMPLE|IMPORTANT]");
  EXPECT_EQ(no_limit.Check(At(10121), Query(1, seconds(2))).String(), "[SAMPLE|IMPORTANT]");

  // Each setting oversizes one sketch, the first for the probability filter and the second for the
  // limit, so both error returns of New are covered.
  for (Settings s :
       {Settings{.max_sample_slots = 1048589}, Settings{.sample_rate_limit = 1048589}}) {
    auto chain = New(s, nullptr);
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error().message(), "NewSketch unsupported size");
  }
}

// The pattern filter adds its drop to a result that already says SAMPLE, hence both flags. Each
// check builds a fresh chain, as query 1 would otherwise be a repeat and dropped for that reason.
TEST(SampleChainTest, ThePatternFilterComesLast) {
  // The text must match the first pattern and must not match the second.
  const pattern::PatternFilter both = pattern::New("select", "secret").value();
  const pattern::PatternFilter only = pattern::New("^update", "").value();
  filter::Record e = Query(1);
  e.text = "select secret";
  EXPECT_EQ(Chain({}, &both).Check(At(10100), e).String(), "[DROP|SAMPLE]");
  e.text = "select 1";
  EXPECT_EQ(Chain({}, &only).Check(At(10100), e).String(), "[DROP|SAMPLE]");
  EXPECT_EQ(Chain({}, &both).Check(At(10100), e).String(), "[SAMPLE]");
}

// A slow-log event: the full event type goes through a chain as it is.
struct LogEvent final : query::QueryEvent {
  std::string text = "select secret";
  std::string_view Action() const override { return "query"; }
  std::string_view Database() const override { return "app"; }
  rt::Duration Duration() const override { return seconds(3); }
  std::string_view Error() const override { return ""; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return "10.0.0.1"; }
  uint64_t QueryID() const override { return 99; }
  std::span<const digest::Tag> Tags() const override { return {}; }
  std::string_view Text() const override { return text; }
  bool TextIsEmpty() const override { return false; }
  ts::TimePoint Timestamp() const override { return At(10100); }
  std::string_view User() const override { return "web"; }
  uint32_t Warnings() const override { return 0; }
  uint64_t AffectedRows() const override { return 0; }
  std::string_view ApplicationName() const override { return ""; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return "17"; }
  std::string_view Digest() const override { return "select secret"; }
  bool DigestIsTruncated() const override { return false; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  rt::Duration LockTime() const override { return rt::Duration(0); }
  bool NoIndexFlag() const override { return false; }
  bool SlowQueryFlag() const override { return true; }
  std::string_view TextEmptyReason() const override { return ""; }
  std::string_view Verb() const override { return "select"; }
};

TEST(SampleChainTest, TheSlowLogChainHasNoPatternFilter) {
  filter::FilterChain chain = Chain(FromOptions(dbagent::Options()));
  LogEvent e;
  EXPECT_EQ(chain.Check(e.Timestamp(), e).String(), "[SAMPLE|IMPORTANT]");
  // All six are present, so the default options turn none of them off.
  EXPECT_EQ(chain.size(), 6u);
}

}  // namespace
}  // namespace qx::samplechain
