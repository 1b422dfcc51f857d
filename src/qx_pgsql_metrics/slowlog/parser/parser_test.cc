/*
 * Drives the parser with made-up server log lines and checks the events and log messages that come
 * out. Most tests go through a fixture that feeds a fresh LineParser, finishes it and captures the
 * log, so pairing, joining and refusal can be checked without a task. The bound on waiting
 * statements is tested on a parser kept across calls, because its state between lines matters
 * there. The last test runs the real task over channels and checks that its output closes.
 */
#include "qx_pgsql_metrics/slowlog/parser/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/ident/ident.h"
#include "log/log.h"
#include "testbed/log_lines.h"

namespace qx::parser {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kPrefix[] = "2019-03-01 14:05:09 UTC:10.1.2.3(5432):app@shop:[77]:LOG:  ";

// Builds a statement entry. The defaults give process 77 and one fixed second, so a test names
// just the parts it is about.
std::string Stmt(std::string_view text, std::string_view pid = "77",
                 std::string_view time = "2019-03-01 14:05:09") {
  return std::string(time) + " UTC:10.1.2.3(5432):app@shop:[" + std::string(pid) +
         "]:LOG:  statement: " + std::string(text);
}
// Builds the duration entry that pairs with Stmt when the process ids agree; the unit is added
// here, so callers pass the bare number.
std::string Dur(std::string_view ms, std::string_view pid = "77",
                std::string_view time = "2019-03-01 14:05:09") {
  return std::string(time) + " UTC:10.1.2.3(5432):app@shop:[" + std::string(pid) +
         "]:LOG:  duration: " + std::string(ms) + " ms";
}

int64_t Secs(ts::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets DEBUG messages through, which the tests of ignored entries count.
    log::SetLevel(6);
    log::SetSink(logs_);
  }
  void TearDown() override {
    // The sink and level are shared by the whole process, so later tests must not inherit this
    // capture.
    log::SetSink(log::StderrSink());
    log::SetLevel(4);
  }
  std::vector<EventRef> Run(const std::vector<std::string>& lines) {
    LineParser p;
    std::vector<EventRef> out;
    for (const auto& l : lines) p.Line(l, &out);
    // Without this the last line given would stay in the joining buffer, and a closing duration
    // would yield no event.
    p.Finish(&out);
    return out;
  }
  std::vector<std::string> Texts(const std::vector<std::string>& lines) {
    std::vector<std::string> texts;
    for (const auto& e : Run(lines)) texts.push_back(e->text);
    return texts;
  }
  // The messages logged at `level` ("WARN", "DEBUG").
  std::vector<std::string> Logged(std::string_view level) {
    std::vector<std::string> got;
    std::string tag = "[" + std::string(level) + "] pid[";
    for (std::string l : logs_->Take()) {
      size_t at = l.find(tag);
      if (at == std::string::npos) continue;
      if (!l.empty() && l.back() == '\n') l.pop_back();
      // The search starts behind the tag, so it finds the bracket that closes the process id and
      // not the one after the level. The message begins two characters further on.
      got.push_back(l.substr(l.find("] ", at + tag.size()) + 2));
    }
    return got;
  }
  std::shared_ptr<testbed::LogLines> logs_ = std::make_shared<testbed::LogLines>();
};

TEST_F(ParserTest, StatementAndDurationMakeOneEvent) {
  auto events = Run({std::string(kPrefix) + "statement: SELECT * FROM items WHERE id = 5;",
                     Dur("0.731", "77", "2019-03-01 14:05:10")});
  ASSERT_EQ(events.size(), 1u);
  const QueryEvent& e = *events[0];
  EXPECT_EQ(Secs(e.Timestamp()), 1551449109);
  // One second after the statement, taken from the duration entry's own time and not from adding
  // 0.731 ms.
  EXPECT_EQ(Secs(e.CompletionTimestamp()), 1551449110);
  EXPECT_EQ(e.Origin(), "10.1.2.3:5432");
  EXPECT_EQ(e.User(), "app");
  EXPECT_EQ(e.Database(), "shop");
  EXPECT_EQ(e.ConnectionId(), "77");
  EXPECT_EQ(e.Text(), "SELECT * FROM items WHERE id = 5");
  EXPECT_EQ(e.Verb(), "select");
  EXPECT_EQ(e.Digest(), "select * from items where id=?");
  EXPECT_EQ(e.QueryID(), ident::IDFromString(e.Digest()));
  EXPECT_EQ(e.Duration(), std::chrono::microseconds(731));
  EXPECT_FALSE(e.SlowQueryFlag());
  EXPECT_EQ(e.Action(), "query");
  EXPECT_FALSE(e.TextIsEmpty());
}

// Lines that do not begin with a date and time continue the entry above;
// only one trailing semicolon goes.
TEST_F(ParserTest, ContinuationLinesJoinTheStatement) {
  auto events = Run({Stmt("SELECT a,"), "  b", "  FROM t", Dur("1500.2")});
  ASSERT_EQ(events.size(), 1u);
  // One joining blank plus the line's own two make three. The digest below folds them into one.
  EXPECT_EQ(events[0]->text, "SELECT a,   b   FROM t");
  EXPECT_EQ(events[0]->digest, "select a, b from t");
  EXPECT_EQ(events[0]->Duration(), std::chrono::microseconds(1500200));
  EXPECT_TRUE(events[0]->SlowQueryFlag());

  // The tab stays behind the joining blank, and the semicolon is cut from the joined statement,
  // not from its first line.
  EXPECT_THAT(Texts({Stmt("SELECT 1,"), "\t2;", Dur("1")}), ElementsAre("SELECT 1, \t2"));
  EXPECT_THAT(Texts({Stmt("SELECT 1;;"), Dur("1")}), ElementsAre("SELECT 1;"));
}

TEST_F(ParserTest, PairsByProcess) {
  // Durations of other sessions come in between, and out of order.
  auto events = Run({Stmt("SELECT 1", "10"), Stmt("SELECT 2", "20"), Dur("2", "20"),
                     Stmt("SELECT 3", "30"), Dur("1", "10"), Dur("3", "30")});
  ASSERT_EQ(events.size(), 3u);
  // Events come in the order of the durations, 20, 10, 30, not in the order the statements
  // started.
  EXPECT_EQ(events[0]->text, "SELECT 2");
  EXPECT_EQ(events[0]->Duration(), std::chrono::milliseconds(2));
  EXPECT_EQ(events[1]->text, "SELECT 1");
  EXPECT_EQ(events[1]->Duration(), std::chrono::milliseconds(1));
  EXPECT_EQ(events[2]->text, "SELECT 3");

  // A statement that failed logs no duration: the session's next statement
  // replaces it and takes the duration.
  EXPECT_THAT(Texts({Stmt("SELECT 1/0"),
                     "2019-03-01 14:05:09 UTC:10.1.2.3(5432):app@shop:[77]:ERROR:  division by "
                     "zero",
                     Stmt("SELECT 2"), Dur("1")}),
              ElementsAre("SELECT 2"));
  // An empty line drops every waiting statement; a duration alone is ignored.
  EXPECT_THAT(Texts({Stmt("SELECT 1"), "", Dur("1"), Dur("1", "99")}), IsEmpty());
  // The entry just before an empty line still counts.
  EXPECT_THAT(Texts({Stmt("SELECT 1"), Dur("1"), ""}), ElementsAre("SELECT 1"));
}

TEST_F(ParserTest, OriginsAndEmptyFields) {
  auto origin = [&](std::string_view client) {
    std::string prefix =
        "2019-03-01 14:05:09 UTC:" + std::string(client) + ":  app @  :[ 7 ]:LOG:  ";
    auto ev = Run({prefix + "statement: SELECT 1", prefix + "duration: 1 ms"});
    return ev.empty() ? std::string("<none>")
                      : ev[0]->origin + "|" + ev[0]->user + "|" + ev[0]->database + "|" +
                            ev[0]->connectionId;
  };
  EXPECT_EQ(origin("10.1.2.3(5432)"), "10.1.2.3:5432|app||7");
  EXPECT_EQ(origin("::1(40000)"), "[::1]:40000|app||7");
  // An empty port adds no colon to the origin.
  EXPECT_EQ(origin(" host ()"), "host|app||7");
  EXPECT_EQ(origin("[local]"), "<none>");
}

TEST_F(ParserTest, EventsWithoutDigestsOrText) {
  // A digest without a verb still makes an event, with no id.
  auto events = Run({Stmt("/* only a comment */"), Dur("1")});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->id, 0u);
  EXPECT_THAT(events[0]->verb, IsEmpty());
  EXPECT_THAT(events[0]->digest, IsEmpty());

  // Discards what the run above logged, so the WARN check covers the blank statement alone.
  logs_->Take();
  // A blank statement is given up before it starts waiting, so its duration finds nothing to
  // complete, which is logged at DEBUG and not as a warning.
  EXPECT_THAT(Run({Stmt("   "), Dur("1")}), IsEmpty());
  EXPECT_THAT(Logged("WARN"), IsEmpty());

  events = Run({Stmt("/* app=web */ SELECT 1"), Dur("1")});
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0]->tags.size(), 1u);
  EXPECT_EQ(events[0]->tags[0].String(), "app=web");
}

TEST_F(ParserTest, BadTimesAndDurationsWarn) {
  logs_->Take();
  // The statement with month 13 never waits, so the good duration after it is ignored and just one
  // warning remains.
  EXPECT_THAT(Run({Stmt("SELECT 1", "7", "2019-13-01 14:05:09"), Dur("1", "7")}), IsEmpty());
  EXPECT_THAT(Logged("WARN"),
              ElementsAre("cannot parse time: \"2019-13-01 14:05:09 "
                          "UTC:10.1.2.3(5432):app@shop:[7]:LOG:  statement: SELECT 1\""));
  // "-5" is a number but negative, "abc" is none; both end in the same warning.
  for (const char* bad : {"-5", "abc"}) {
    EXPECT_THAT(Run({Stmt("SELECT 1"), Dur(bad)}), IsEmpty()) << bad;
    EXPECT_THAT(Logged("WARN"), ElementsAre(HasSubstr("cannot parse query duration: \"2019-03-01")))
        << bad;
  }
  // Other entries are normal in a server log: DEBUG only.
  Run({"2019-03-01 14:05:09 UTC::@:[5]:LOG:  checkpoint starting: time"});
  EXPECT_THAT(Logged("DEBUG"), ElementsAre(HasSubstr("cannot parse query line: ")));
}

TEST_F(ParserTest, ClockNeverBeforeTheStatement) {
  auto events =
      Run({Stmt("SELECT 1", "7", "2019-03-01 14:05:09"), Dur("1", "7", "2019-03-01 14:05:08")});
  ASSERT_EQ(events.size(), 1u);
  // This is 14:05:09, the statement's second, although the duration was logged at 14:05:08.
  EXPECT_EQ(Secs(events[0]->CompletionTimestamp()), 1551449109);
}

TEST_F(ParserTest, WaitingStatementsAreBounded) {
  LineParser p;
  std::vector<EventRef> out;
  // Sends 10001 statements, but the last is still being joined when the loop ends, so 10000 are
  // waiting and none has been dropped yet.
  for (size_t i = 0; i <= kMaxWaiting; ++i) p.Line(Stmt("SELECT 1", std::to_string(i)), &out);
  p.Line(Dur("1", "0"), &out);  // also completes the entry above it
  // Handling statement 10000 pushed out process 0. The duration for process 0 is itself still
  // being joined.
  EXPECT_EQ(p.Waiting(), kMaxWaiting);
  // Ends the duration of process 0, which finds no statement and is ignored; Finish then handles
  // the one for process 1.
  p.Line(Dur("1", "1"), &out);
  p.Finish(&out);
  // Process 0 was the oldest and was dropped; 1 completes.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->connectionId, "1");
  // Replacing one process's statement again and again keeps memory bounded.
  for (size_t i = 0; i < 3 * kMaxWaiting; ++i) p.Line(Stmt("SELECT 2", "5"), &out);
  // The 30000 replacements each add a pair to the age queue, enough to pass the limit of 20016 and
  // set off its clean-up.
  p.Finish(&out);
  // Process 1 has completed, leaving 9999. Process 5 still holds one slot, and the clean-up must
  // not have cost any other process its statement.
  EXPECT_EQ(p.Waiting(), kMaxWaiting - 1);
}

TEST(ParseTest, ChannelClosesAfterTheLastLineWithoutThePendingEvent) {
  // Room for all three lines, so the sends below do not depend on how fast the parser task reads.
  rt::Chan<std::string> lines(10);
  rt::Chan<EventRef> events = Parse(lines);
  lines.Send(Stmt("SELECT 1"));
  lines.Send(Dur("1"));
  lines.Send(Stmt("SELECT 2"));  // no duration follows
  lines.Close();
  std::vector<std::string> texts;
  while (auto e = events.Recv()) texts.push_back((*e)->text);
  // Getting here shows that the event channel was closed, as the loop above ends just then.
  // "SELECT 2" was still waiting for its duration and is dropped without an event.
  EXPECT_THAT(texts, ElementsAre("SELECT 1"));
}

}  // namespace
}  // namespace qx::parser
