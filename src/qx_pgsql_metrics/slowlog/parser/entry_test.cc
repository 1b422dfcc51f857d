/*
 * Checks the three steps that take a log entry apart: reading milliseconds, reading a calendar
 * time and cutting the entry into fields. The number and time tests run through accepted and
 * refused texts, and a refused text must come back as nothing rather than zero, because zero is a
 * valid result for both. The entry test compares the fields of whole sample lines, then checks
 * shapes that must end as kOther.
 */
#include "qx_pgsql_metrics/slowlog/parser/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qx::parser {
namespace {

using std::chrono::nanoseconds;

TEST(ParseMillisTest, ReadsTheDigitsExactly) {
  struct Case {
    const char* text;
    // Expected nanoseconds, or nothing where the text must be refused. "1e-9" is accepted and cut
    // to 0, while "-0.001" is refused.
    std::optional<int64_t> ns;
  } cases[] = {
      {"0.731", 731000},
      {"1.001", 1001000},  // a float multiply would give 1000999
      {"1000.000", 1000000000},
      {"999.999", 999999000},
      {"1500.2", 1500200000},
      {"0.0000019", 1},  // cut toward zero
      {"0", 0},
      {".5", 500000},
      {"2.", 2000000},
      {"+3", 3000000},
      {"-0", 0},
      {"1e3", 1000000000},
      {"15E-1", 1500000},
      {"1e-9", 0},
      {"9223372036854.775807", INT64_MAX},
      {"9223372036854.775808", std::nullopt},  // one past the largest count
      {"1e400", std::nullopt},
      {"-1", std::nullopt},
      {"-0.001", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"abc", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"NaN", std::nullopt},
      {"Inf", std::nullopt},
      {"0x10", std::nullopt},
      {"12 ", std::nullopt},  // callers trim
  };
  for (const Case& c : cases) {
    std::optional<rt::Duration> got = ParseMillis(c.text);
    if (c.ns) {
      // Ends the test on a refusal, since the next line reads through the optional.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.ns) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text << " read as " << got->count();
    }
  }
}

TEST(ParseLogTimeTest, CalendarRanges) {
  // Passes an empty result on instead of reading through it, so good and bad texts can share one
  // call.
  auto secs = [](std::string_view s) -> std::optional<int64_t> {
    auto t = ParseLogTime(s);
    if (!t) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  };
  EXPECT_EQ(secs("2019-03-01 14:05:09"), 1551449109);
  EXPECT_EQ(secs("1970-01-01 00:00:00"), 0);
  // The last second of a leap day: one more gives 1583020800, the start of 1 March 2020.
  EXPECT_EQ(secs("2020-02-29 23:59:59"), 1583020799);
  for (const char* bad : {"2019-13-01 14:05:09", "2019-02-29 00:00:00", "2019-04-31 00:00:00",
                          "2019-00-10 00:00:00", "2019-03-00 00:00:00", "2019-03-01 24:00:00",
                          "2019-03-01 23:60:00", "2019-03-01 23:00:60", "2019-03-01 1:00:00"}) {
    EXPECT_FALSE(secs(bad)) << bad;
  }
}

TEST(MatchEntryTest, FieldsAndShapes) {
  Entry e =
      MatchEntry("2019-03-01 14:05:09 UTC:10.1.2.3(5432):app@shop:[77]:LOG:  statement: SELECT 1;");
  EXPECT_EQ(e.kind, EntryKind::kStatement);
  EXPECT_EQ(e.time, "2019-03-01 14:05:09");
  EXPECT_EQ(e.host, "10.1.2.3");
  EXPECT_EQ(e.port, "5432");
  EXPECT_EQ(e.user, "app");
  EXPECT_EQ(e.db, "shop");
  EXPECT_EQ(e.pid, "77");
  // The blank after the colon and the semicolon are both kept; trimming is left to the caller.
  EXPECT_EQ(e.rest, " SELECT 1;");

  // One colon after UTC: the IPv6 client keeps its own.
  e = MatchEntry("2019-03-01 14:05:09 UTC:::1(40000):app@shop:[77]:LOG:  duration: 1 ms");
  EXPECT_EQ(e.kind, EntryKind::kDuration);
  EXPECT_EQ(e.host, "::1");

  // The process id ends at the first ']': a statement that holds the text
  // of a duration entry stays a statement.
  e = MatchEntry(
      "2019-03-01 14:05:09 UTC:h(1):u@d:[7]:LOG:  statement: SELECT ']:LOG:  duration: 9 ms'");
  EXPECT_EQ(e.kind, EntryKind::kStatement);
  EXPECT_EQ(e.pid, "7");

  // In turn: a client without a port in parentheses, a LOG entry of another kind, another
  // severity, no blank after "statement:", and a bare continuation line.
  for (const char* other : {
           "2019-03-01 14:05:09 UTC:[local]:app@shop:[77]:LOG:  statement: SELECT 1",
           "2019-03-01 14:05:09 UTC::@:[77]:LOG:  checkpoint starting: time",
           "2019-03-01 14:05:09 UTC:h(1):u@d:[7]:ERROR:  relation \"x\" does not exist",
           "2019-03-01 14:05:09 UTC:h(1):u@d:[7]:LOG:  statement:SELECT 1",
           "\tFROM t",
       }) {
    EXPECT_EQ(MatchEntry(other).kind, EntryKind::kOther) << other;
  }
}

}  // namespace
}  // namespace qx::parser
