// The access layer against a real PostgreSQL 15 and PgBouncer, and against
// a loopback peer that stalls, for the deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbcontrol/pq/db.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "testbed/pg.h"

namespace qx::pq {
namespace {

using testbed::PgCluster;

// Parameters for the shared cluster, which tests then adjust. Tests append a second entry for a
// key already here, such as port, user or password, and count on the later one winning.
Config ClusterConfig(const PgCluster& pg, const std::string& db = "postgres",
                     const std::string& app = "pq_test") {
  Config c;
  c.params = {{"host", pg.host()},
              {"port", std::to_string(pg.port())},
              {"user", pg.superuser()},
              {"password", pg.password()},
              {"dbname", db},
              {"sslmode", "disable"},
              {"fallback_application_name", app}};
  // Milliseconds. RuntimeParametersReachTheSession reads it back from the session as "10s", and
  // the PgBouncer test has to clear it before it can connect.
  c.runtime = {{"statement_timeout", "10000"}};
  return c;
}

// Open checks the options without connecting. An unknown option fails here, while a missing
// database, a bad password or a refused port shows up at the first statement or Ping.
DB MustOpen(const Config& c) {
  auto db = DB::Open(c);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return std::move(db).value();
}

// Runs SQL outside the DB under test, so it can observe or disturb that DB's sessions. The
// newlines at the end are cut so that a single value compares directly, as in "t" or "0".
std::string Psql(const std::string& sql) {
  std::string out;
  PgCluster::Shared().Psql(sql, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Collects log lines for the checks on what the layer writes.
struct CaptureSink : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  // The view is copied into a string because the line is searched after the call has returned.
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  }
  bool Has(std::string_view part) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& s : lines) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Both rows travel as text and are converted by the type of the target. The second row holds the
// opposite cases of the first: a value where the first has NULL, and NaN where it has a number.
TEST(PqQuery, ScansTextResultsIntoTypedTargets) {
  DB db = MustOpen(ClusterConfig(PgCluster::Shared()));
  auto rows = db.Query(
      "SELECT 'a'::text, 42::int, -7::bigint, 2.5::float8, true, NULL::text, NULL::int "
      "UNION ALL SELECT 'b', 43, 8, 'NaN', false, 'x', 5");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->Columns().size(), 7u);
  std::vector<std::string> seen;
  while (rows->Next()) {
    std::string s;
    int32_t i = 0;
    int64_t big = 0;
    double d = 0;
    bool b = false;
    std::optional<std::string> ns;
    std::optional<int> ni;
    // An rt::Error is true when it holds an error, so ASSERT_FALSE means success here and below.
    ASSERT_FALSE(rows->Scan(s, i, big, d, b, ns, ni)) << s;
    // Sprint puts a blank between two neighbours only when neither is a string, which gives "a42
    // -7 true<null>-1". The double is left out and checked below, since NaN equals nothing, not
    // even itself.
    seen.push_back(rt::Sprint(s, i, big, b, ns.value_or("<null>"), ni.value_or(-1)));
    if (s == "a") {
      EXPECT_EQ(d, 2.5);
    } else {
      EXPECT_TRUE(std::isnan(d));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a42 -7 true<null>-1", "b43 8 falsex5"}));
  EXPECT_FALSE(rows->Err());
  // Past the end, Next keeps returning false instead of starting over.
  EXPECT_FALSE(rows->Next());
}

// Each statement fails in Scan, not on the server, and the text of the error is part of what is
// checked. The branches below pick the target type by the start of the SQL.
TEST(PqQuery, ScanFailuresLeaveTheTargetAndSayWhy) {
  DB db = MustOpen(ClusterConfig(PgCluster::Shared()));
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT NULL::text", "converting NULL to string is unsupported"},
      {"SELECT 'abc'", "converting \"abc\" to int64: invalid syntax"},
      {"SELECT 1.5::numeric", "converting \"1.5\" to int64: invalid syntax"},
      {"SELECT 99999999999", "converting \"99999999999\" to int: value out of range"},
      {"SELECT 1, 2", "sql: expected 2 destination arguments in Scan, not 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    if (std::string_view(c.sql) == "SELECT NULL::text") {
      std::string s = "keep";
      EXPECT_NE(db.QueryRow(c.sql).Scan(s).message().find(c.want), std::string::npos);
      // The NULL is refused before the string is written, so the earlier content survives.
      EXPECT_EQ(s, "keep");
    } else if (std::string_view(c.sql).starts_with("SELECT 9")) {
      // 99999999999 fits an int64_t but not a 32-bit int, whose largest value is 2147483647, so
      // the narrow target is what makes this case fail.
      int i = 0;
      EXPECT_NE(db.QueryRow(c.sql).Scan(i).message().find(c.want), std::string::npos);
    } else {
      int64_t i = 3;
      rt::Error err = db.QueryRow(c.sql).Scan(i);
      EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
      // The target keeps its 3 both when the text does not parse and when the number of targets is
      // wrong, because the count is compared before anything is stored.
      EXPECT_EQ(i, 3);
    }
  }
  int64_t n = 0;
  // An empty result is told apart from a failed query by its own error value.
  EXPECT_TRUE(db.QueryRow("SELECT 1 WHERE false").Scan(n).Is(ErrNoRows()));
  EXPECT_EQ(ErrNoRows().message(), "sql: no rows in result set");
}

// COPY data read with the calls of a result set: escapes and NULLs come
// back decoded, the column count is the COPY response's.
TEST(PqCopy, CopyToStdoutReadsAsRows) {
  DB db = MustOpen(ClusterConfig(PgCluster::Shared()));
  // chr(9) and chr(10) put a real tab and newline inside a field. The second row's text holds a
  // backslash followed by N, which must come back as those two characters and not as NULL. The
  // leading comment shows that the statement need not start with the word COPY.
  const std::string sql =
      "/* qx */ COPY (SELECT n, t, o, d FROM (VALUES "
      "(1, 'tab' || chr(9) || 'and' || chr(10) || 'newline', NULL::text, 2.5::float8), "
      "(2, E'back\\\\slash \\\\N', 'x', 'NaN'), (3, '', 'y', -1e-7)) v(n, t, o, d)) TO STDOUT";
  auto rows = db.QueryCopy(sql);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->ColumnCount(), 4);
  // There is no current line until Next has been called.
  EXPECT_EQ(rows->CopyLine(), "");
  std::vector<std::string> seen, lines;
  while (rows->Next()) {
    int64_t n = 0;
    std::string t;
    std::optional<std::string> o;
    double d = 0;
    // CopyLine gives the raw line without its newline, and it is copied here. Scan decodes the
    // same line afterwards, so both forms can be compared.
    lines.emplace_back(rows->CopyLine());
    ASSERT_FALSE(rows->Scan(n, t, o, d));
    seen.push_back(rt::Sprint(n, "|", t, "|", o.value_or("<null>"), "|", d));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1|tab\tand\nnewline|<null>|2.5",
                                            "2|back\\slash \\N|x|NaN", "3||y|-1e-07"}));
  // The lines as sent, escapes and all.
  EXPECT_EQ(lines, (std::vector<std::string>{"1\ttab\\tand\\nnewline\t\\N\t2.5",
                                             "2\tback\\\\slash \\\\N\tx\tNaN", "3\t\ty\t-1e-07"}));
  // Once Next has returned false there is no current line again.
  EXPECT_EQ(rows->CopyLine(), "");
  EXPECT_FALSE(rows->Err());
  // All the data, which the lines viewed, until it is taken.
  const std::string all = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n";
  // Each row ends in a newline, the last one too, so the three lines joined this way are the whole
  // text.
  EXPECT_EQ(rows->CopyData(), all);
  EXPECT_EQ(rows->TakeCopyData(), all);
  // Taking the data also closes the rows. From here on the accessors are empty and Next returns
  // false.
  EXPECT_EQ(rows->CopyData(), "");
  EXPECT_EQ(rows->TakeCopyData(), "");
  EXPECT_FALSE(rows->Next());
  // Read again into a buffer of an earlier copy: its content is dropped.
  std::string room = "left over";
  // One mebibyte is far more than these three rows need, so reading them causes no reallocation
  // and the address noted below stays the same.
  room.reserve(1 << 20);
  const char* buffer = room.data();
  auto again = db.QueryCopy(sql, std::move(room));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->CopyData(), all);
  // The same address shows that the caller's buffer was filled in place, not replaced by a new
  // one.
  EXPECT_EQ(again->CopyData().data(), buffer);
  // On an ordinary result set the COPY accessors return nothing, even while a row is current.
  auto set = db.Query("SELECT 1");
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(set->Next());
  EXPECT_EQ(set->CopyLine(), "");
  EXPECT_EQ(set->CopyData(), "");
  EXPECT_EQ(set->TakeCopyData(), "");

  // Without any row the column count can still be told, since it does not come from the data.
  auto empty = db.QueryCopy("COPY (SELECT 1, 2 WHERE false) TO STDOUT");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->ColumnCount(), 2);
  EXPECT_FALSE(empty->Next());
}

// COPY data is read into room of the reader's own: a row longer than that
// room and many short rows come back whole, on a fresh connection and
// again on one that sized its room from the last COPY.
TEST(PqCopy, LongRowsAndManyRowsComeBackWhole) {
  // One idle connection is kept, so the second pass runs on the session that the first one used.
  DB db = MustOpen(ClusterConfig(PgCluster::Shared()));
  db.SetMaxIdleConns(1);
  for (int pass = 0; pass < 2; ++pass) {
    auto rows = db.QueryCopy(
        "COPY (SELECT g, CASE WHEN g % 20000 = 1 THEN repeat(md5(g::text), 5000) "
        "ELSE md5(g::text) END FROM generate_series(1, 50000) g) TO STDOUT");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // The rows are numbered from 1, so comparing g with a running count finds a lost, doubled or
    // reordered row at once.
    int64_t want = 0, g = 0;
    std::string_view text;
    while (rows->Next()) {
      ASSERT_FALSE(rows->Scan(g, text));
      ASSERT_EQ(g, ++want);
      // Rows 1, 20001 and 40001 are the long ones: an md5 text has 32 characters, and 5000 of them
      // make 160000.
      ASSERT_EQ(text.size(), g % 20000 == 1 ? 160000u : 32u) << g;
    }
    EXPECT_EQ(want, 50000);
  }
}

// While a copy streams, the reader sleeps until a batch of data waits or
// a short while has passed. A server that pauses mid-copy, the end of
// the data (less than a batch) and the statements after the copy must
// all still be read when they come, and a server that stalls past the
// deadline must fail the copy, not hang it.
TEST(PqCopy, PausesAndTheEndOfTheDataAreReadWhenTheyCome) {
  Config c = ClusterConfig(PgCluster::Shared());
  // Two seconds lie well above the 0.3 second pauses in the cases and well below the 5 second
  // stall at the end.
  c.rw_timeout = std::chrono::seconds(2);
  DB db = MustOpen(c);
  // With one idle connection the small queries below run on the session that just finished a copy,
  // which is where a reader left in its batching state would show.
  db.SetMaxIdleConns(1);
  struct Case {
    const char* sql;
    int64_t rows;
  } cases[] = {
      {"COPY (SELECT g FROM generate_series(1, 60000) g) TO STDOUT", 60000},
      {"COPY (SELECT g FROM generate_series(1, 3) g) TO STDOUT", 3},
      // A pause after the first sends, and one after the last row.
      {"COPY (SELECT g, CASE WHEN g IN (20000, 60000) THEN pg_sleep(0.3) END "
       "FROM generate_series(1, 60000) g) TO STDOUT",
       60000},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.sql);
    // Taken before the copy starts, so the limit below covers the copy and the small queries after
    // it together.
    const auto start = std::chrono::steady_clock::now();
    auto rows = db.QueryCopy(tc.sql);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    int64_t n = 0, g = 0;
    while (rows->Next()) {
      std::optional<std::string> rest;
      // The statements with a pause have a second column for the result of pg_sleep, which is NULL
      // in the rows that do not sleep.
      ASSERT_FALSE(rows->ColumnCount() == 1 ? rows->Scan(g) : rows->Scan(g, rest));
      ASSERT_EQ(g, ++n);
    }
    EXPECT_FALSE(rows->Err());
    // Counted apart from the order check above, which would also pass if the data ended early.
    EXPECT_EQ(n, tc.rows);
    // Small answers on the same connection wake the reader at once again.
    for (int i = 0; i < 20; ++i) {
      int64_t v = 0;
      ASSERT_FALSE(db.QueryRow("SELECT 7").Scan(v));
      EXPECT_EQ(v, 7);
    }
    // The two pauses take 0.6 seconds of this. The rest is the margin that a wait added to each of
    // the 20 small answers would use up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  // All the cases shared one connection, so no copy cost the session.
  EXPECT_EQ(db.stats().open, 1);

  // The sleep comes after 39999 rows and outlasts the deadline. QueryCopy reads the data to its
  // end before it returns, so the timeout is its own error and not one that Next has to report.
  auto stalled = db.QueryCopy(
      "COPY (SELECT g, CASE WHEN g = 40000 THEN pg_sleep(5) END "
      "FROM generate_series(1, 60000) g) TO STDOUT");
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().message().find("read tcp "), std::string::npos)
      << stalled.error().message();
  EXPECT_TRUE(stalled.error().message().ends_with(": i/o timeout")) << stalled.error().message();
}

TEST(PqCopy, FailuresComeBackAsErrorsAndTheSessionStaysUsable) {
  DB db = MustOpen(ClusterConfig(PgCluster::Shared()));
  db.SetMaxIdleConns(1);
  // The error arrives after the first rows were sent.
  auto failed =
      db.QueryCopy("COPY (SELECT 10 / (30000 - g) FROM generate_series(1, 50000) g) TO STDOUT");
  // Row 30000 divides by zero after 29999 good ones. The caller gets the error and not the rows
  // that came before it.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(SQLState(failed.error()), "22012") << failed.error().message();
  EXPECT_EQ(failed.error().message(), "pq: division by zero");

  // A plain SELECT runs without a server error but sends rows in the ordinary form, so the refusal
  // comes from this layer and has no SQLSTATE.
  auto rows = db.QueryCopy("SELECT 1");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "pq: the statement sent no COPY data");
  EXPECT_EQ(SQLState(db.QueryCopy("COPY (SELEC 1) TO STDOUT").error()), "42601");
  // COPY FROM cannot be fed from here: the session is given up, not left
  // waiting for data.
  Psql("CREATE TABLE IF NOT EXISTS pq_copy_in (n int)");
  EXPECT_EQ(db.QueryCopy("COPY pq_copy_in FROM STDIN").error().message(),
            "pq: only COPY TO STDOUT is supported");
  // The reverse mix-up: Query does not read COPY data, which has to go through QueryCopy.
  EXPECT_EQ(db.Query("COPY (SELECT 1) TO STDOUT").error().message(), "pq: COPY is not supported");
  int64_t n = 0;
  // The DB still answers after every failure above, whether the session was kept or given up for a
  // new one.
  EXPECT_FALSE(db.QueryRow("SELECT 7").Scan(n));
  EXPECT_EQ(n, 7);
  // Sessions that were given up must not stay counted as open.
  EXPECT_LE(db.stats().open, 1);
}

TEST(PqQuery, TimestampsInTheirISOFormWithAnyOffset) {
  using std::chrono::microseconds;
  const Timestamp t0{std::chrono::seconds(1'800'000'000)};  // 2027-01-15 08:00:00 UTC
  // An offset is subtracted to reach UTC: 13:30 at +05:30 is 08:00, and 04:29:45 at -03:30:15 is
  // 08:00:00 too. Digits past the microsecond are cut, not rounded, so .1234567 gives 123456.
  // Refused are a T between date and time, a missing offset, a day or hour that does not exist, a
  // point without digits, a BC date and infinity.
  struct Case {
    const char* text;
    std::optional<Timestamp> want;  // nothing: refused
  } cases[] = {
      {"2027-01-15 08:00:00+00", t0},
      {"2027-01-15 08:00:00.5+00", t0 + microseconds(500000)},
      {"2027-01-15 08:00:00.1234567+00", t0 + microseconds(123456)},
      {"2027-01-15 13:30:00+05:30", t0},
      {"2027-01-15 04:29:45-03:30:15", t0},
      {"2027-01-15T08:00:00Z", std::nullopt},
      {"2027-01-15 08:00:00", std::nullopt},
      {"2027-02-30 08:00:00+00", std::nullopt},
      {"2027-01-15 24:00:00+00", std::nullopt},
      {"2027-01-15 08:00:00.+00", std::nullopt},
      {"2027-01-15 08:00:00+00 BC", std::nullopt},
      {"infinity", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Timestamp got{};
    // The return value is the reason for a failure and is empty on success.
    std::string why = ScanTimestamp(c.text, &got);
    if (c.want) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(got, *c.want);
    } else {
      EXPECT_NE(why.find("to timestamp: invalid syntax"), std::string::npos) << why;
      // A refused text leaves the target at its initial value, here the epoch.
      EXPECT_EQ(got, Timestamp{});
    }
  }
  // The server writes years up to 294276; ours end in 2262. A year of six
  // digits does not wrap around either.
  for (const char* text : {"2300-01-01 00:00:00+00", "1000-01-01 00:00:00+00",
                           "100000-01-01 00:00:00+00", "294276-12-31 23:59:59.999999+00"}) {
    SCOPED_TRACE(text);
    Timestamp got{};
    EXPECT_NE(ScanTimestamp(text, &got).find("to timestamp: value out of range"),
              std::string::npos);
    EXPECT_EQ(got, Timestamp{});
  }
  // The last whole second that a signed 64-bit count of nanoseconds can hold: its maximum is
  // 9223372036.854775807 seconds after the epoch.
  Timestamp last{};
  EXPECT_EQ(ScanTimestamp("2262-04-11 23:47:16+00", &last), "");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(last.time_since_epoch()).count(),
            9223372036);
  // What the server writes under DateStyle ISO, whatever its time zone.
  DB db = MustOpen(ClusterConfig(PgCluster::Shared()));
  // Besides UTC these zones have offsets with minutes, one of them negative, so the server writes
  // the same instant in four different ways.
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns", "Pacific/Chatham"}) {
    SCOPED_TRACE(zone);
    // SET changes one session. The query below sees it because the pool hands the idle session out
    // again.
    ASSERT_TRUE(db.Exec(std::string("SET TimeZone = '") + zone + "'").ok());
    ASSERT_TRUE(db.Exec("SET DateStyle = ISO").ok());
    std::optional<Timestamp> ts, none;
    // The server computes this from the instant itself, without the time zone or the text form, so
    // it checks the parser independently. The expected value is 1800000000250000 in every zone.
    int64_t micros = 0;
    ASSERT_FALSE(
        db.QueryRow("SELECT t, NULL::timestamptz, (extract(epoch FROM t) * 1000000)::bigint "
                    "FROM (SELECT '2027-01-15 08:00:00.25+00'::timestamptz AS t) x")
            .Scan(ts, none, micros));
    ASSERT_TRUE(ts);
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(ts->time_since_epoch()).count(), micros);
    EXPECT_FALSE(none);
  }
}

TEST(PqQuery, ArgumentsTravelAsTextParameters) {
  DB db = MustOpen(ClusterConfig(PgCluster::Shared()));
  std::string s;
  // A quote in an argument is data, never SQL.
  ASSERT_FALSE(db.QueryRow("SELECT $1::text || $2::int || coalesce($3::text, '-')", "it's", 7,
                           std::optional<std::string>())
                   .Scan(s));
  EXPECT_EQ(s, "it's7-");
  double d = 0;
  // 0.1 has no exact binary form, so this also checks that its text keeps enough digits to be read
  // back.
  ASSERT_FALSE(db.QueryRow("SELECT $1::float8 * 2", 0.1).Scan(d));
  EXPECT_DOUBLE_EQ(d, 0.2);
  // Several statements in one text are only allowed without arguments.
  EXPECT_FALSE(db.Exec("SELECT 1; SELECT 2").error());
  // With an argument the server has to prepare the text first, and it prepares a single statement
  // at a time.
  EXPECT_EQ(SQLState(db.Exec("SELECT $1; SELECT 2", 1).error()), "42601");
}

TEST(PqQuery, RuntimeParametersReachTheSession) {
  Config c = ClusterConfig(PgCluster::Shared());
  // A blank and a backslash in a value must survive the start-up options.
  c.runtime.emplace_back("qx.test", "pq test\\x");
  DB db = MustOpen(c);
  std::string timeout, custom, digits;
  ASSERT_FALSE(
      db.QueryRow("SELECT current_setting('statement_timeout'), current_setting('qx.test'), "
                  "current_setting('extra_float_digits')")
          .Scan(timeout, custom, digits));
  // The server prints 10000 milliseconds in the largest unit that fits.
  EXPECT_EQ(timeout, "10s");
  EXPECT_EQ(custom, "pq test\\x");
  // OmitExtraFloatDigits, called by the PgBouncer test, works for the whole process, so the answer
  // depends on whether that test has already run. 1 is the server's default, and 2 is what this
  // layer asks for.
  EXPECT_EQ(digits, ExtraFloatDigitsOmitted() ? "1" : "2");
  auto version = db.ParameterStatus("server_version");
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE(version->starts_with("15.")) << *version;
}

// Errors from running a statement and errors from connecting must look the same to a caller: a
// code, a severity and a message with the pq prefix.
TEST(PqErrors, ServerErrorsCarryTheirSQLState) {
  PgCluster& pg = PgCluster::Shared();
  // The role is dropped first because it outlives the test in the shared cluster. A limit of 0
  // refuses its logins even with the right password.
  Psql(
      "DROP ROLE IF EXISTS pq_limited; CREATE ROLE pq_limited LOGIN PASSWORD 'pw' CONNECTION LIMIT "
      "0");
  DB db = MustOpen(ClusterConfig(pg));
  rt::Error syntax = db.Exec("SELEC 1").error();
  EXPECT_EQ(SQLState(syntax), "42601");
  EXPECT_EQ(syntax.message(), "pq: syntax error at or near \"SELEC\"");
  // Errors from the server and errors from the network carry different kind names; compare
  // "*net.OpError" in the next test.
  EXPECT_EQ(KindName(syntax), "*pq.Error");
  EXPECT_EQ(Info(syntax)->severity, "ERROR");

  // Start-up refusals are server errors too, with the code read from the
  // start-up message.
  DB missing = MustOpen(ClusterConfig(pg, "pq_no_such_db"));
  // Ping is the first call that needs a session, so the refusal appears here.
  rt::Error err = missing.Ping();
  EXPECT_EQ(SQLState(err), "3D000") << err.message();
  EXPECT_EQ(err.message(), "pq: database \"pq_no_such_db\" does not exist");
  EXPECT_EQ(Info(err)->severity, "FATAL");

  Config limited = ClusterConfig(pg);
  // These follow the superuser's entries from ClusterConfig and replace them.
  limited.params.emplace_back("user", "pq_limited");
  limited.params.emplace_back("password", "pw");
  err = MustOpen(limited).Ping();
  EXPECT_EQ(SQLState(err), "53300") << err.message();
  EXPECT_EQ(err.message(), "pq: too many connections for role \"pq_limited\"");

  Config wrong = ClusterConfig(pg);
  wrong.params.emplace_back("password", "wrong");
  EXPECT_EQ(SQLState(MustOpen(wrong).Ping()), "28P01");
}

// No server message exists in these cases, so there is no SQLSTATE and the kind is what callers
// can test.
TEST(PqErrors, TransportFailuresAreClassifiedFromTheConnectionState) {
  Config refused = ClusterConfig(PgCluster::Shared());
  // FreePort gives a port with no listener, so the kernel refuses the connection at once.
  refused.params.emplace_back("port", std::to_string(testbed::FreePort()));
  rt::Error err = MustOpen(refused).Ping();
  ASSERT_TRUE(Info(err));
  EXPECT_EQ(Info(err)->kind, ErrorKind::kRefused) << err.message();
  EXPECT_NE(err.message().find("connect: connection refused"), std::string::npos);
  EXPECT_EQ(KindName(err), "*net.OpError");

  Config unknown = ClusterConfig(PgCluster::Shared());
  // The .invalid domain is reserved and has no addresses, so the lookup fails on a working network
  // too.
  unknown.params.emplace_back("host", "pq-test-no-such-host.invalid");
  err = MustOpen(unknown).Ping();
  ASSERT_TRUE(Info(err));
  EXPECT_EQ(Info(err)->kind, ErrorKind::kHostNotFound) << err.message();

  Config bad = ClusterConfig(PgCluster::Shared());
  bad.params.emplace_back("no_such_option", "1");
  // Unlike the failures above, a wrong option is found by Open, before any connection is tried.
  auto r = DB::Open(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "pq: invalid connection option \"no_such_option\"");
}

// libpq tries every address of a host and joins the reports into one text. Here the first attempt
// failed without a server answer, and the code to extract belongs to the second.
TEST(PqErrors, ParseServerMessageReadsTheLastVerboseError) {
  ErrorInfo info;
  EXPECT_TRUE(
      ParseServerMessage("connection to server at \"h\" (::1), port 1 failed: Connection refused\n"
                         "connection to server at \"h\" (127.0.0.1), port 5432 failed: FATAL:  "
                         "28000: no pg_hba.conf entry for host "
                         "\"127.0.0.1\", user \"u\", database \"d\", SSL off\nDETAIL:  more\nHINT: "
                         " try\nLOCATION:  x.c:1\n",
                         &info));
  EXPECT_EQ(info.code, "28000");
  EXPECT_EQ(info.severity, "FATAL");
  EXPECT_EQ(info.message,
            "no pg_hba.conf entry for host \"127.0.0.1\", user \"u\", database \"d\", SSL off");
  // The blanks after each label are not part of the value.
  EXPECT_EQ(info.detail, "more");
  EXPECT_EQ(info.hint, "try");
  // Text without a severity and a code did not come from the server, and the caller has to
  // classify it by other means.
  EXPECT_FALSE(ParseServerMessage("server closed the connection unexpectedly\n", &info));
  EXPECT_FALSE(ParseServerMessage("FATAL:  28p01: lower case is no code\n", &info));
}

TEST(PqTx, CommitRollbackAndAbortedTransactions) {
  DB db = MustOpen(ClusterConfig(PgCluster::Shared()));
  ASSERT_FALSE(db.Exec("CREATE TABLE IF NOT EXISTS pq_tx (v int)").error());
  // The table stays in the shared cluster between runs, and the sum at the end counts on starting
  // empty.
  ASSERT_FALSE(db.Exec("TRUNCATE pq_tx").error());
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    auto ins = tx->Exec("INSERT INTO pq_tx VALUES ($1), ($2)", 1, 2);
    ASSERT_TRUE(ins.ok());
    EXPECT_EQ(ins->RowsAffected(), 2);
    EXPECT_FALSE(tx->Commit());
    // Commit ended the transaction, so a second end is reported by its own error and not sent as a
    // stray ROLLBACK.
    EXPECT_TRUE(tx->Rollback().Is(ErrTxDone()));
  }
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO pq_tx VALUES (3)").ok());
    EXPECT_FALSE(tx->Rollback());
  }
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO pq_tx VALUES (4)").ok());
    // The failed statement puts the transaction in the aborted state. The server then answers
    // COMMIT with a rollback and no error, so Commit has to notice that itself.
    EXPECT_TRUE(tx->Exec("SELEC").error());
    EXPECT_TRUE(tx->Commit());  // rolled back by the server
  }
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO pq_tx VALUES (5)").ok());
    // Dropped without an end: rolled back.
  }
  int64_t sum = 0;
  ASSERT_FALSE(db.QueryRow("SELECT sum(v) FROM pq_tx").Scan(sum));
  // Only the committed 1 and 2 count. The rows left out are 3, 4 and 5, so any one that slipped
  // through would change the sum.
  EXPECT_EQ(sum, 3);
}

TEST(PqPool, TerminatedSessionIsReplacedAndSessionStatementsReplayed) {
  DB db = MustOpen(ClusterConfig(PgCluster::Shared(), "postgres", "pq_terminate"));
  // Runs now and is kept for sessions opened later.
  ASSERT_FALSE(db.AddSessionStatement("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
  // If a refused statement were kept, replaying it would get in the way of the replacement session
  // below.
  EXPECT_TRUE(db.AddSessionStatement("SET no_such_setting = 1"));  // not kept
  int pid = 0;
  ASSERT_FALSE(db.QueryRow("SELECT pg_backend_pid()").Scan(pid));
  ASSERT_EQ(Psql(rt::Sprintf("SELECT pg_terminate_backend(%d)", pid)), "t");
  // pg_terminate_backend returns once the signal is sent. Waiting for the process to disappear
  // makes sure that the next query meets a dead connection.
  ASSERT_TRUE(testbed::WaitUntil(
      [&] {
        return Psql(rt::Sprintf("SELECT count(*) FROM pg_stat_activity WHERE pid = %d", pid)) ==
               "0";
      },
      std::chrono::seconds(30)));
  int pid2 = 0;
  std::string ro;
  // The pool still holds the dead session, and the caller must see no error from it. A new pid
  // shows the replacement, and "on" shows that the kept statement ran there before the query.
  rt::Error err = db.QueryRow("SELECT pg_backend_pid(), current_setting('transaction_read_only')")
                      .Scan(pid2, ro);
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(pid2, pid);
  EXPECT_EQ(ro, "on");
  EXPECT_EQ(db.stats().open, 1);
}

TEST(PqPool, IdleLimitAndClose) {
  DB db = MustOpen(ClusterConfig(PgCluster::Shared()));
  db.SetMaxIdleConns(1);
  // A transaction holds its session until it ends, so two at once force a second connection.
  auto a = db.Begin();
  auto b = db.Begin();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(db.stats().open, 2);
  EXPECT_FALSE(a->Commit());
  EXPECT_FALSE(b->Commit());
  // The first commit filled the one idle place, so the second session was closed when it came
  // back.
  EXPECT_EQ(db.stats().open, 1);
  EXPECT_EQ(db.stats().idle, 1);
  // A session left inside a transaction is not reused.
  ASSERT_TRUE(db.Exec("BEGIN").ok());
  // The BEGIN went through Exec, so no transaction object will end it. Reusing the session would
  // put the next caller's statements inside that transaction, so it is closed.
  EXPECT_EQ(db.stats().open, 0);
  db.Close();
  EXPECT_TRUE(db.Ping().Is(ErrDatabaseClosed()));
}

TEST(PqBouncer, AdminConsoleThroughTheSimpleProtocol) {
  std::string error;
  auto bouncer = testbed::PgBouncer::Start(PgCluster::Shared(), &error);
  ASSERT_TRUE(bouncer) << error;
  // The database name pgbouncer selects the admin console, which answers its own commands and not
  // SQL.
  Config c = ClusterConfig(PgCluster::Shared(), "pgbouncer");
  c.params.emplace_back("port", std::to_string(bouncer->port()));
  // Run-time parameters travel in the start-up options, which PgBouncer
  // refuses by name.
  rt::Error refused = MustOpen(c).Ping();
  EXPECT_EQ(SQLState(refused), "08P01");
  EXPECT_EQ(refused.message(), "pq: unsupported startup parameter: options");
  // Both the configured settings and extra_float_digits have to stay out of the start-up. The
  // switch below has no counterpart here that turns it back on, so later tests in the process run
  // with it.
  c.runtime.clear();
  OmitExtraFloatDigits();
  DB db = MustOpen(c);
  ASSERT_FALSE(db.Ping());
  // Sent without arguments, so it goes as plain text, which the console needs.
  auto rows = db.Query("SHOW POOLS");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  auto cols = rows->Columns();
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(cols[0], "database");
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_GT(n, 0);
  // The console does not know this command. Its error must reach the caller as a server error and
  // leave the session in use.
  rt::Error err = db.Exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY").error();
  EXPECT_EQ(SQLState(err), "08P01");
  EXPECT_FALSE(db.Ping());  // the console stays usable
  EXPECT_NE(err.message().find("SHOW HELP"), std::string::npos) << err.message();
}

// A loopback peer that accepts connections and, after an optional start-up
// answer, never says anything again; it may also stop reading.
class StallingPeer {
 public:
  // kSilent reads and answers nothing. kAnswerStartup completes the start-up, then reads and drops
  // what comes. kAnswerThenStopReading leaves later data unread, so a large write by the client
  // finally blocks.
  enum Mode { kSilent, kAnswerStartup, kAnswerThenStopReading };
  // The port is left at 0 for the kernel to choose and read back with getsockname. The socket
  // listens before the constructor returns, so a client may connect at once, and the thread starts
  // last because Serve uses the fields set before it.
  explicit StallingPeer(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before any descriptor is closed, since Serve still polls and reads them
  // until it sees stop_. That takes about 50 ms at most, the timeout of its poll.
  ~StallingPeer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) close(c);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      // Rebuilt each round because connections are added along the way. The listener is at index 0
      // and the connections follow it.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) {
        // Leaving an answered connection out means its data is not read any more, and the socket
        // buffers fill up on both sides.
        if (mode_ != kAnswerThenStopReading || !answered_.count(c)) fds.push_back({c, POLLIN, 0});
      }
      // The timeout lets the loop look at stop_ even when nothing happens.
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) conns_.push_back(c);
      }
      // A connection accepted just above is not in fds yet and is first polled in the next round.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        // insert reports true the first time a descriptor is added, so the answer goes out once
        // per connection. The lengths in it count themselves but not the type letter: 8 is 4 plus
        // a 4-byte code, 12 is 4 plus two 4-byte numbers, 5 is 4 plus one status byte.
        if (n > 0 && mode_ != kSilent && answered_.insert(fds[i].fd).second) {
          // AuthenticationOk, BackendKeyData, ReadyForQuery (idle).
          static const char kHello[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0,   'K', 0, 0, 0, 12,
                                        0,   0, 0, 1, 0, 0, 0, 2, 'Z', 0,   0, 0, 5, 'I'};
          (void)!write(fds[i].fd, kHello, sizeof kHello);
        }
      }
    }
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the thread reads it.
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  // Connections that have been sent the start-up answer. Like conns_, it belongs to the thread
  // until the join.
  std::set<int> answered_;
  std::thread thread_;
};

// The three modes stall the client in different places: waiting for the start-up answer, waiting
// for the result, and sending the query. The error and the log line must name the direction that
// stalled.
TEST(PqDeadlines, StalledPeerFailsAfterTheDeadline) {
  struct Case {
    StallingPeer::Mode mode;
    const char* op;
    size_t query_size;  // big enough to fill the socket buffers when the peer stops reading
  } cases[] = {
      {StallingPeer::kSilent, "read", 0},
      {StallingPeer::kAnswerStartup, "read", 0},
      {StallingPeer::kAnswerThenStopReading, "write", 64 << 20},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mode);
    // Declared before the DB, so it is destroyed after it and the client's connection has a peer
    // for its whole life.
    StallingPeer peer(tc.mode);
    Config c;
    c.params = {{"host", "127.0.0.1"},
                {"port", std::to_string(peer.port())},
                {"user", "u"},
                {"dbname", "d"},
                {"sslmode", "disable"}};
    // Long enough for the peer's start-up answer on a loaded machine.
    c.rw_timeout = std::chrono::seconds(1);
    auto sink = std::make_shared<CaptureSink>();
    log::SetSink(sink);
    DB db = MustOpen(c);
    std::string sql = "SELECT 1";
    // 64 << 20 is 67108864 bytes inside one literal.
    if (tc.query_size > 0) sql = "SELECT '" + std::string(tc.query_size, 'x') + "'";
    rt::Error err = db.Exec(sql).error();
    // Restored before the checks, because a failed ASSERT returns from the test and would leave
    // the capturing sink in place.
    log::SetSink(log::StderrSink());
    ASSERT_TRUE(Info(err));
    EXPECT_EQ(Info(err)->kind, ErrorKind::kTimeout) << err.message();
    EXPECT_NE(err.message().find(rt::Sprint(tc.op, " tcp 127.0.0.1:")), std::string::npos)
        << err.message();
    // The message names both ends as local->remote. The local port is chosen by the kernel, so the
    // two checks cover the text around it.
    EXPECT_TRUE(err.message().ends_with(rt::Sprintf("->127.0.0.1:%d: i/o timeout", peer.port())));
    EXPECT_TRUE(sink->Has(
        rt::Sprintf("addr:127.0.0.1:%d tout:1s} %s timeout, closing; ", peer.port(), tc.op)));
    // After a timeout a late answer could still arrive and be taken for the next query's, so the
    // connection is closed and not pooled.
    EXPECT_EQ(db.stats().open, 0);
  }
}

TEST(PqDeadlines, DialGivesUpAtTheDialDeadline) {
  // A listener that never accepts: once its queue is full, further
  // connection attempts get no answer at all.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // A backlog of 0 keeps the queue as short as the kernel allows, so a few connections fill it.
  ASSERT_EQ(listen(fd, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so connect returns at once even for the attempts that get no answer. The
    // sockets stay open until the end to keep the queue full.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  Config c;
  c.params = {{"host", "127.0.0.1"},
              {"port", std::to_string(ntohs(a.sin_port))},
              {"user", "u"},
              {"sslmode", "disable"}};
  c.dial_timeout = std::chrono::milliseconds(500);
  // Equal to the dial limit, so the elapsed time would not tell which deadline fired. The "dial
  // tcp" at the start of the message does.
  c.rw_timeout = std::chrono::milliseconds(500);
  rt::Error err = MustOpen(c).Ping();
  ASSERT_TRUE(Info(err));
  EXPECT_EQ(Info(err)->kind, ErrorKind::kTimeout) << err.message();
  EXPECT_EQ(err.message(), rt::Sprintf("dial tcp 127.0.0.1:%d: i/o timeout", ntohs(a.sin_port)));
  for (int f : fillers) close(f);
  close(fd);
}

}  // namespace
}  // namespace qx::pq
