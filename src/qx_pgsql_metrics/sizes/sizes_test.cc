// The size collectors against the test bed's server: a database of 62
// tables (two named orders, in two schemas), helper functions that do and
// do not fit, a schema read that fails, and a read that is always too slow.
#include "qx_pgsql_metrics/sizes/sizes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "action/action.h"
#include "checkin/checkin.h"
#include "dbagent/options.h"
#include "gtest/gtest.h"
#include "metricagent/options.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/snapshot/snapshot.h"

namespace qx::main {
namespace {

using testutil::Psql;

// The pg_stat_statements query further down spells this name out as a literal, so the two must
// change together.
constexpr const char* kDb = "sizes_db";

// A name of letters only: digit runs would fold into one metric name.
std::string TableName(int i) {
  // 1 gives tab_ab, 27 gives tab_bb and 60 gives tab_ci. Names stay distinct and made of letters
  // for 0 up to 675.
  return std::string("tab_") + char('a' + i / 26) + char('a' + i % 26);
}

struct Row {
  std::string name;
  int64_t data, index, total;
};

// Every user table of `kDb` with its sizes, smallest total first.
std::vector<Row> ServerSizes() {
  // The text is parsed as one row per line with '|' between the fields. Sorting by name after the
  // total keeps the order fixed when two tables are equally big, which the split into winners and
  // "other" depends on.
  std::vector<Row> rows;
  std::istringstream in(Psql(
      "SELECT relname, pg_table_size(relid), pg_indexes_size(relid), pg_total_relation_size(relid) "
      "FROM pg_statio_user_tables ORDER BY 4, 1",
      kDb));
  std::string line;
  while (std::getline(in, line)) {
    Row r;
    std::istringstream f(line);
    std::string d, i, t;
    std::getline(f, r.name, '|');
    std::getline(f, d, '|');
    std::getline(f, i, '|');
    std::getline(f, t, '|');
    r.data = std::stoll(d), r.index = std::stoll(i), r.total = std::stoll(t);
    rows.push_back(r);
  }
  return rows;
}

// Meant for statements that answer a single number; std::stoll throws when the answer is empty,
// which fails the test.
int64_t Number(const std::string& sql, const std::string& db = kDb) {
  return std::stoll(Psql(sql, db));
}

void MakeDatabase() {
  // The tests share one database, built by whichever of them asks first, so none of them may
  // change its tables.
  static std::once_flag once;
  std::call_once(once, [] {
    testutil::FreshDatabase(kDb);
    std::string sql = "CREATE SCHEMA s_a; CREATE SCHEMA s_b; ";
    // Rows of 900 characters fit eight to a default 8 kB page, so table i takes i pages and no two
    // of these tables have the same size. Autovacuum is off because it could change both the sizes
    // and the counters during a test.
    for (int i = 1; i <= 60; ++i) {
      sql += "CREATE TABLE " + TableName(i) +
             " WITH (autovacuum_enabled = false) AS SELECT repeat('x', 900) AS v FROM "
             "generate_series(1, " +
             std::to_string(8 * i) + "); ";
    }
    // With 1600 rows, about 200 pages each, either orders table alone outweighs the largest
    // lettered one of 60 pages, so "orders" is sure to be among the winners.
    for (const char* s : {"s_a", "s_b"}) {
      sql += std::string("CREATE TABLE ") + s +
             ".orders WITH (autovacuum_enabled = false) AS SELECT g AS id, repeat('o', 900) AS v "
             "FROM generate_series(1, 1600) g; ";
    }
    // This is the only index on a user table here, so index sizes other than zero come from
    // s_a.orders alone.
    sql += "CREATE INDEX orders_x_idx ON s_a.orders (id); ";
    // A helper that answers three columns where four are needed, and one
    // that fits.
    sql +=
        "CREATE SCHEMA quorlax; "
        "CREATE FUNCTION quorlax.get_tablesizes() RETURNS TABLE (a text, b bigint, c bigint) "
        "LANGUAGE sql AS $$ SELECT 'x'::text, 1::bigint, 2::bigint $$; "
        "CREATE FUNCTION quorlax.get_dbsizes() RETURNS TABLE (a text, b bigint) "
        "LANGUAGE sql AS $$ VALUES ('from_helper'::text, 4096::bigint), ('nothing', NULL) $$;";
    Psql(sql, kDb);
    // VACUUM cannot run inside a transaction block, and several statements sent as one string
    // share a transaction, so each gets its own call. Each orders table ends with a vacuum count
    // of 1.
    Psql("VACUUM s_a.orders", kDb);
    Psql("VACUUM s_b.orders", kDb);
  });
}

// The lines holding `part`, for failure messages.
std::string Dump(const testutil::LogLines& lines, std::string_view part) {
  std::string out;
  for (const auto& l : lines.Lines()) {
    if (l.find(part) != std::string::npos) out += l;
  }
  return out;
}

// Events of the timed actions.
class Events : public action::EventClient {
 public:
  // The lock allows events to arrive on a different thread from the one that calls Get.
  rt::Error Create(const api_client::Event& e) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
    return {};
  }
  // The copy is made under the lock, so the caller can walk through it without holding anything.
  std::vector<api_client::Event> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<api_client::Event> events_;
};

// Metric name to value.
using Points = std::map<std::string, double>;

class SizeCollectors : public ::testing::Test {
 protected:
  // Host id, check-ins, snapshot support and the event client are process-wide, so each test sets
  // them anew and does not depend on what ran before it.
  void SetUp() override {
    dbagent::GlobalOptions().host_id = 17;
    checkin::testing::Reset();
    snapshot::testing::SetSupported(true);
    action::Configure(events_, 17, {});
  }
  // Takes the test's event client out of the global configuration, so actions in later tests do
  // not report to it.
  void TearDown() override { action::Configure(nullptr, 0, {}); }

  // The points sent per second over ticks first..last.
  template <typename F>
  std::map<uint32_t, Points> Run(F collector, uint32_t first, uint32_t last, bool* done = nullptr) {
    // Seconds in which the collector sent nothing have no entry in the result, which the tests use
    // to check for silence. `done` tells whether the collector returned.
    testutil::CollectorRun run = testutil::RunOverTicks(collector, first, last);
    if (done) *done = run.returned;
    return run.BySecond();
  }

  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  // Members are destroyed in reverse order, so the log capture declared after this one is released
  // first.
  testutil::RestoreStderr restore_;
  std::shared_ptr<testutil::LogLines> lines_ = testutil::LogLines::Install();
};

TEST(SizeReadTicks, WholeSecondsAndTenForLess) {
  using std::chrono::milliseconds;
  EXPECT_EQ(SizeReadTicks(milliseconds(500)), 10);
  EXPECT_EQ(SizeReadTicks(milliseconds(0)), 10);
  // Shows that the interval is cut and not rounded: 2.9 seconds make 2 ticks, not 3.
  EXPECT_EQ(SizeReadTicks(milliseconds(2900)), 2);
  EXPECT_EQ(SizeReadTicks(std::chrono::seconds(10)), 10);
}

TEST(ProcessSizeOptions, LimitsBeyondAnIntKeepEveryObject) {
  metricagent::Options& mo = metricagent::GlobalOptions();
  const int64_t tables = mo.top_table_limit, schemas = mo.top_schema_limit;
  mo.top_table_limit = 3'000'000'000;
  mo.top_schema_limit = -3'000'000'000;
  const SizeOptions o = ProcessSizeOptions();
  // The global options are put back before anything is checked, so a failed expectation cannot
  // leak these limits into other tests. `o` holds copies and is not affected.
  mo.top_table_limit = tables;
  mo.top_schema_limit = schemas;
  EXPECT_EQ(o.top_table_limit, std::numeric_limits<int>::max());
  EXPECT_EQ(o.top_schema_limit, std::numeric_limits<int>::min());
  // Every one of the objects gets its own points.
  const SizeMap sizes = {{"a", {{1, 2, 3}}}, {"b", {{4, 5, 6}}}};
  // Two names with three lengths each make 6 points, so nothing was folded into "other".
  EXPECT_EQ(makeSizeDataSample("tables", sizes, ts::Ts(1), o.top_table_limit).GetNumMetrics(), 6u);
}

TEST_F(SizeCollectors, TopTablesSchemasDatabasesAndVacuumCounts) {
  MakeDatabase();
  dbcontrol::DB db = testutil::OpenDB(kDb);
  checkin::State state("getSizeMetrics", rt::Duration(0));
  const SizeOptions opts;  // every 10 ticks, top 50
  // Eleven ticks at the default interval of 10 cover exactly two reads, on the first and on the
  // last tick.
  auto out = Run(
      [&](auto& metrics, auto& ticks) { getSizeMetrics(db, metrics, ticks, state, true, opts); },
      100, 110);

  // The helper answers three columns while the probe passes four destinations, so the table sizes
  // must come from the plain statement.
  EXPECT_TRUE(lines_->Has(
      "unable to find func get_tablesizes(): sql: expected 3 destination arguments in Scan, not 4"))
      << Dump(*lines_, "unable to find");
  // This helper was never created, which leads to the same fallback, while the one for databases
  // fits and must not be reported.
  EXPECT_TRUE(lines_->Has("unable to find func get_schemasizes():"));
  EXPECT_FALSE(lines_->Has("unable to find func get_dbsizes()"));

  // Ticks 100 to 109 carry the values of the read at 100; 110 reads again.
  ASSERT_EQ(out.size(), 11u);
  for (uint32_t s = 101; s <= 110; ++s) EXPECT_EQ(out[s], out[100]) << s;
  // Counts the calls on the server itself: 2 for the reads at 100 and 110. The pattern is
  // case-sensitive, and its lower-case "from" leaves out the schema statement and the one in
  // ServerSizes. The slow-read test runs the same statement on this database and would raise the
  // sum, so it has to come later.
  EXPECT_EQ(Number("SELECT sum(calls) FROM pg_stat_statements s JOIN pg_database d ON "
                   "d.oid = s.dbid WHERE datname = 'sizes_db' AND query LIKE "
                   "'%pg_total_relation_size(relid) from pg_statio_user_tables%'",
                   "postgres"),
            2);

  Points p = out[100];
  std::vector<Row> rows = ServerSizes();
  Row orders{"orders", 0, 0, 0};
  std::vector<Row> others;
  for (const Row& r : rows) {
    // The collector adds up tables of one name across schemas, so the expected row does the same.
    if (r.name == "orders") {
      orders.data += r.data, orders.index += r.index, orders.total += r.total;
    } else {
      others.push_back(r);
    }
  }
  ASSERT_EQ(others.size(), 60u);
  EXPECT_EQ(p["host.tables.orders.data_length"], orders.data);
  EXPECT_EQ(p["host.tables.orders.index_length"], orders.index);
  EXPECT_EQ(p["host.tables.orders.total_length"], orders.total);
  // 49 other winners besides orders; the 11 smallest make "other".
  Row other{"other", 0, 0, 0};
  for (size_t i = 0; i < 11; ++i) {
    other.data += others[i].data, other.index += others[i].index, other.total += others[i].total;
    EXPECT_EQ(p.count("host.tables." + others[i].name + ".total_length"), 0u) << others[i].name;
  }
  // The limit applies to each column, but data and total pick the same tables here, because the
  // lettered ones have no index and both numbers are equal for them.
  for (size_t i = 11; i < 60; ++i) {
    EXPECT_EQ(p["host.tables." + others[i].name + ".data_length"], others[i].data);
  }
  EXPECT_EQ(p["host.tables.other.data_length"], other.data);
  EXPECT_EQ(p["host.tables.other.total_length"], other.total);
  int names = 0;
  for (const auto& [name, _] : p) {
    names += name.starts_with("host.tables.") && name.ends_with(".total_length");
  }
  // The 50 winners and "other" make 51. The index column brings in no further names, since orders
  // is the only one with an index.
  EXPECT_EQ(names, 51);

  // One VACUUM on each of the two orders tables adds up to 2 under the shared name.
  EXPECT_EQ(p["host.tables.orders.vacuum.count"], 2);
  EXPECT_EQ(p.count("host.tables.tab_ab.vacuum.count"), 0u) << "all four counters are 0";
  // The orders table is all that s_a holds, so the size of the schema must equal that of the
  // table.
  EXPECT_EQ(p["host.schemas.s_a.total_length"],
            Number("SELECT pg_total_relation_size('s_a.orders')"));
  EXPECT_EQ(p["host.schemas.s_a.index_length"], Number("SELECT pg_indexes_size('s_a.orders')"));
  // The databases come from the helper; its NULL row is left out.
  EXPECT_EQ(p["host.dbs.from_helper.total_length"], 4096);
  EXPECT_EQ(p.count("host.dbs.nothing.total_length"), 0u);
  EXPECT_EQ(state.Get(), "OK");
}

TEST_F(SizeCollectors, DatabasesIndexesAndTheirNameComponents) {
  MakeDatabase();
  dbcontrol::DB db = testutil::OpenDB(kDb);
  // The plain database statement, from a database without helpers.
  dbcontrol::DB plain = testutil::OpenDB("postgres");
  checkin::State state("getSizeMetrics", rt::Duration(0));
  auto sizes =
      Run([&](auto& metrics,
              auto& ticks) { getSizeMetrics(plain, metrics, ticks, state, true, SizeOptions{}); },
          5, 5);
  // The digit in each name becomes "?", so the two template databases share one metric that holds
  // their sum.
  EXPECT_EQ(sizes[5]["host.dbs.template?.total_length"],
            Number("SELECT pg_database_size('template0') + pg_database_size('template1')"));

  checkin::State index_state("getIndexSizes", rt::Duration(0));
  auto idx = Run(
      [&](auto& metrics, auto& ticks) {
        getIndexMetrics(db, metrics, ticks, index_state, true, SizeOptions{});
      },
      7, 8);
  // Tick 7 reads and tick 8 sends the same values again, so both seconds must match the server and
  // each other.
  EXPECT_EQ(idx[7]["host.indexes.orders_x_idx.total_length"],
            Number("SELECT pg_relation_size('s_a.orders_x_idx')"));
  EXPECT_EQ(idx[8], idx[7]);
  EXPECT_TRUE(lines_->Has("unable to find func get_indexsizes():"));
}

TEST_F(SizeCollectors, ATooSlowReadStopsTheCollectorWithOneEvent) {
  MakeDatabase();
  dbcontrol::DB db = testutil::OpenDB(kDb);
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    checkin::State state("getSizeMetrics", rt::Duration(0));
    SizeOptions opts;
    // No query finishes within a microsecond, so the very first read goes over the limit.
    opts.time_abort = std::chrono::microseconds(1);
    bool done = false;
    auto out = Run([&](auto& metrics,
                       auto& ticks) { getSizeMetrics(db, metrics, ticks, state, enabled, opts); },
                   1, 3, &done);
    EXPECT_TRUE(done);
    EXPECT_TRUE(out.empty());
    // The collector stops in both runs, but with `enabled` false the check-in must not show it.
    EXPECT_EQ(state.Get(), enabled ? "Error" : "OK");
  }
  auto events = events_->Get();
  // Two runs with one event each. The assertion ends the test here on any other count, so the
  // indexing below stays within bounds.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "Size Metrics Aborted");
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_TRUE(events[0].Message.starts_with("Poll time exceeded, lasting "));
  // Table sizes are read first, so they are the kind the event names, and the later reads never
  // start.
  EXPECT_TRUE(events[0].Message.ends_with(". Disabling table size metrics")) << events[0].Message;
  EXPECT_EQ(events[0].Host, 17u);
}

TEST_F(SizeCollectors, FailingSchemaReadsStopTheCollectorAfterFiveCycles) {
  // The schema statement joins pg_namespace, which fails here at run time.
  testutil::FakeView("fake.pg_namespace",
                     "SELECT oid, nspname FROM pg_catalog.pg_namespace "
                     "WHERE 1 / (oid::int8 - oid::int8) = 1");
  // Gives the table read at least one row, so the ticks between the failing reads have something
  // to send.
  testutil::Fake("DROP TABLE IF EXISTS sized; CREATE TABLE sized AS SELECT 1 AS a");
  dbcontrol::DB db = testutil::FakeDB();
  checkin::State state("getSizeMetrics", rt::Duration(0));
  SizeOptions opts;
  // With 2 ticks per cycle the even ticks read and the odd ones send again.
  opts.interval = std::chrono::seconds(2);
  bool done = false;
  auto out = Run(
      [&](auto& metrics, auto& ticks) { getSizeMetrics(db, metrics, ticks, state, true, opts); }, 0,
      20, &done);
  EXPECT_TRUE(done);
  // Reads at 0, 2, 4, 6, 8 fail; the next tick, 9, stops.
  EXPECT_EQ(lines_->Count("getSizeMetrics schema query failed: pq: division by zero"), 5);
  EXPECT_EQ(lines_->Count("getSizeMetrics too many errors; exiting"), 1);
  EXPECT_EQ(out.count(0), 0u) << "a failed read sends nothing";
  // The table sizes were read before the schema statement failed, so they still go out on the odd
  // ticks. The database read comes after the failure and never runs, which is why no such names
  // may appear.
  for (uint32_t s : {1u, 3u, 5u, 7u}) {
    ASSERT_EQ(out.count(s), 1u) << s << Dump(*lines_, "getSizeMetrics");
    EXPECT_GT(out[s]["host.tables.sized.total_length"], 0) << s;
    for (const auto& [name, _] : out[s]) {
      EXPECT_FALSE(name.starts_with("host.schemas.") || name.starts_with("host.dbs.")) << name;
    }
  }
  // Tick 9 would have sent again, but the error limit is tested first and ends the collector.
  EXPECT_EQ(out.count(9), 0u);
  EXPECT_EQ(state.Get(), "Error");
  // Removes the failing view, so that later tests using the same fake schema do not run into its
  // division by zero.
  testutil::Fake("DROP VIEW fake.pg_namespace; DROP TABLE sized");
}

TEST(SizeSamples, NamesAndOtherOfEachKind) {
  dbagent::GlobalOptions().host_id = 17;
  const ts::Ts t(1234);
  SizeMap stats{{"a", {{5, 0, 0, 0}}}, {"b", {{1, 1, 0, 0}}}, {"c", {{0, 0, 0, 0}}}};
  // With a limit of 1 per column, a wins vacuum with 5 and b wins autovacuum with 1. The two
  // analyze columns are all zero and pick nobody, so two names with four counters each make 8
  // points.
  auto s = makeStatDataSample(stats, t, 1);
  EXPECT_EQ(s.Host, 17u);
  EXPECT_EQ(s.Timestamp, t);
  // a wins the first column, b the second; c has nothing to add to other.
  EXPECT_EQ(s.GetNumMetrics(), 8u);
  // A name that wins one column gets points for all four, including those where its value is 0.
  EXPECT_EQ((*s.Points)["host.tables.b.analyze.count"].Value, 0);
  EXPECT_EQ((*s.Points)["host.tables.b.autovacuum.count"].Type, 'd');

  // y wins with 20, and x and z are summed under "other" as 10 + 5 = 15.
  auto dbs = makeSample("dbs", {{"x", 10}, {"y", 20}, {"z", 5}}, t, 1);
  EXPECT_EQ(dbs.GetNumMetrics(), 2u);
  EXPECT_EQ((*dbs.Points)["host.dbs.y.total_length"].Value, 20);
  EXPECT_EQ((*dbs.Points)["host.dbs.y.total_length"].Type, 'g');
  EXPECT_EQ((*dbs.Points)["host.dbs.other.total_length"].Value, 15);
  // An empty map gives a sample without points, which the collectors do not send.
  EXPECT_EQ(makeSizeDataSample("schemas", {}, t, 50).GetNumMetrics(), 0u);
}

}  // namespace
}  // namespace qx::main
