/*
 * Checks the text formats of the query log, namely CSV quoting and time stamps, and how MakeSample
 * turns an event into a sample. The cases call the functions directly on values and a TestEvent,
 * so no channel, queue or filter chain runs here.
 */
#include "dbagent/sample_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dbagent/query_log.h"
#include "dbagent/test_event.h"

namespace qx::dbagent {
namespace {

// A leading blank forces quotes but a trailing one does not. A field that is just \. is quoted,
// since PostgreSQL's CSV COPY can read it bare as the end of the data.
TEST(QueryLogTest, CsvQuoting) {
  struct Case {
    std::string field, want;
  } cases[] = {
      {"select ?", "select ?"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"trail ", "trail "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CsvRecord({c.field}), c.want + "\n") << c.field;
  }
  EXPECT_EQ(CsvRecord({"a", "", "c"}), "a,,c\n");
}

TEST(QueryLogTest, TimesLikeTheStatementsOwn) {
  ts::TimePoint t{std::chrono::seconds(1519905600)};
  // The fraction appears only when it is not zero and loses its trailing zeros, so 500 ms prints
  // as .5.
  EXPECT_EQ(FormatQueryLogTime(t), "2018-03-01 12:00:00 +0000 UTC");
  EXPECT_EQ(FormatQueryLogTime(t + std::chrono::milliseconds(500)),
            "2018-03-01 12:00:00.5 +0000 UTC");
  EXPECT_EQ(FormatQueryLogTime(t + std::chrono::nanoseconds(123456789)),
            "2018-03-01 12:00:00.123456789 +0000 UTC");
}

TEST(SampleStatsTest, SampleTextLimits) {
  Options o;
  o.host_id = 9;
  TestEvent e;
  e.id = 0x52;
  e.duration = std::chrono::milliseconds(1500);
  struct Case {
    size_t length;
    bool important;
    size_t want;
    bool truncated;
  } cases[] = {
      {4096, false, 4096, false},
      {4097, false, 4096, true},
      {16384, true, 16384, false},
      {16385, true, 16384, true},
  };
  for (const Case& c : cases) {
    e.text = std::string(c.length, 'x');
    auto s = MakeSample(e, c.important, o);
    ASSERT_TRUE(s->Text);
    EXPECT_EQ(s->Text->size(), c.want) << c.length;
    EXPECT_EQ(s->Truncated, c.truncated) << c.length;
  }
  // The event still holds the last case's text; only the copied fields matter from here on.
  auto s = MakeSample(e, false, o);
  EXPECT_EQ(s->Query, 0x52u);
  EXPECT_EQ(s->Host, 9u);
  EXPECT_EQ(s->Database, "shop");
  EXPECT_EQ(s->User, "app");
  EXPECT_EQ(s->Origin, "10.1.2.3:5432");
  EXPECT_DOUBLE_EQ(s->Latency, 1.5);
}

}  // namespace
}  // namespace qx::dbagent
