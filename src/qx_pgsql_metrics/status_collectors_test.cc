// The pg_stat_database, pg_stat_bgwriter, transaction-id and uptime
// collectors against the test bed's server. Besides the real views, a
// login whose search_path puts schema "fake" before pg_catalog reads views
// and functions of the same names with chosen contents.
#include <chrono>
#include <map>
#include <thread>

#include "checkin/checkin.h"
#include "dbagent/options.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/bgwriter.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/pg_stat_database.h"
#include "qx_pgsql_metrics/query_err.h"
#include "qx_pgsql_metrics/showall/capture.h"
#include "qx_pgsql_metrics/snapshot/snapshot.h"
#include "qx_pgsql_metrics/txid.h"
#include "qx_pgsql_metrics/uptime.h"
#include "testbed/child.h"

namespace qx::main {
namespace {

using testutil::OpenDB;
using testutil::Psql;

// Bounds each wait for a collector's answer: one that stays silent fails an expectation instead of
// hanging the run.
constexpr auto kWait = std::chrono::seconds(30);
using testutil::Fake;
using testutil::FakeDB;
using testutil::FakeView;

polytick::Time At(uint32_t s) { return polytick::Time(std::chrono::seconds(s)); }

// A sample without points gives an empty map. Looking up a missing name with [] yields a default
// specimen, so tests of presence use size or count.
std::map<std::string, telemetry::Specimen> Points(const telemetry::Sample& s) {
  std::map<std::string, telemetry::Specimen> m;
  if (s.Points) m.insert(s.Points->begin(), s.Points->end());
  return m;
}

// The channels a collector is run on. ticks holds one: a second Send returns once the first tick
// is taken, and a third once the second is, which a collector does only after handling the first.
struct Channels {
  rt::Chan<telemetry::Sample> metrics{400};
  rt::Chan<api_client::Event> events{40};
  rt::Chan<polytick::Time> ticks{1};
  rt::Chan<faultObservation> tput{5};

  // After a timeout the failure is recorded and an empty sample returned, so the test still
  // reaches the Close and join that end its thread; leaving with the thread joinable would
  // terminate the process.
  telemetry::Sample NextSample() {
    auto r = metrics.RecvFor(kWait);
    EXPECT_TRUE(r.ok()) << "no sample";
    return r.ok() ? *r.value : telemetry::Sample{};
  }
};

// Host id and check-in entries are process-wide, so each test starts by setting them again; 17 is
// the host expected in samples and events.
class StatusCollectors : public ::testing::Test {
 protected:
  void SetUp() override {
    dbagent::GlobalOptions().host_id = 17;
    checkin::testing::Reset();
  }
  testutil::RestoreStderr restore_;
  std::shared_ptr<testutil::LogLines> lines_ = testutil::LogLines::Install();
};

std::string TaskStatus(std::string_view task) { return checkin::testing::Entry(task).Status; }

TEST_F(StatusCollectors, DatabaseCountersFromTheRealView) {
  for (bool cleared : {true, false}) {
    snapshot::testing::SetSupported(cleared);  // false: each read in a transaction of its own
    dbcontrol::DB db = OpenDB();
    Channels c;
    std::thread task([&] { getPgStatDatabases(c.metrics, c.events, c.ticks, db, 1, c.tput); });
    c.ticks.Send(At(1000));
    telemetry::Sample s = c.NextSample();
    // Closing ticks is what makes the collector return; without it the join would wait forever.
    c.ticks.Close();
    task.join();
    EXPECT_EQ(s.Host, 17u);
    EXPECT_EQ(s.Timestamp, 1000u);
    auto p = Points(s);
    EXPECT_EQ(p.size(), 17u);  // 16 columns and the questions
    EXPECT_EQ(p["pgsql.status.numbackends"].Type, 'g');
    EXPECT_EQ(p["pgsql.status.xact_commit"].Type, 'd');
    EXPECT_EQ(p["pgsql.status.blk_write_time_us"].Type, 'd');
    EXPECT_EQ(p["pgsql.status.questions"].Value,
              p["pgsql.status.xact_commit"].Value + p["pgsql.status.xact_rollback"].Value);
    auto obs = c.tput.TryRecv();
    ASSERT_TRUE(obs.ok());
    EXPECT_EQ(obs.value->value, p["pgsql.status.questions"].Value);
    EXPECT_EQ(obs.value->timestamp, 1000u);
    EXPECT_EQ(TaskStatus("getPgStatDatabases"), "OK");
  }
  EXPECT_TRUE(lines_->Has("Using from pg_stat_database: SUM(numbackends), SUM(xact_commit)"));
}

TEST_F(StatusCollectors, DatabaseCountersOfAnOldServerAndAFullObservationChannel) {
  snapshot::testing::SetSupported(true);
  // An old server: no block times.
  FakeView("pg_stat_database",
           "SELECT * FROM (VALUES "
           "(1::oid, 'a'::name, 2, 600::bigint, 5::bigint, 7::bigint), "
           "(2::oid, 'b'::name, 3, 400::bigint, 0::bigint, 8::bigint)) "
           "AS v(datid, datname, numbackends, xact_commit, xact_rollback, blks_read)");
  dbcontrol::DB db = FakeDB();
  Channels c;
  // Replaced before the thread starts, since the task reads c by reference. One queued item fills
  // it, so the collector's own observation finds no room.
  c.tput = rt::Chan<faultObservation>(1);
  c.tput.Send({});  // full
  std::thread task([&] { getPgStatDatabases(c.metrics, c.events, c.ticks, db, 1, c.tput); });
  c.ticks.Send(At(50));
  telemetry::Sample s = c.NextSample();
  c.ticks.Close();
  task.join();
  auto p = Points(s);
  // The four known columns the view offers, plus questions; datid and datname yield no point.
  ASSERT_EQ(p.size(), 5u);
  // Columns are summed over the databases: 2 + 3 backends, 600 + 400 commits, 7 + 8 blocks read.
  // Questions adds the 5 rollbacks to the 1000 commits.
  EXPECT_EQ(p["pgsql.status.numbackends"].Value, 5);
  EXPECT_EQ(p["pgsql.status.xact_commit"].Value, 1000);
  EXPECT_EQ(p["pgsql.status.questions"].Value, 1005);
  EXPECT_EQ(p["pgsql.status.blks_read"].Value, 15);
  EXPECT_EQ(p.count("pgsql.status.blk_read_time_us"), 0u);
  EXPECT_EQ(TaskStatus("getPgStatDatabases"), "Error") << "sent, but the observation was lost";
  EXPECT_TRUE(lines_->Has("unable to send tput to fault detection channel"));
}

TEST_F(StatusCollectors, BlockTimesAreSentInMicroseconds) {
  snapshot::testing::SetSupported(true);
  FakeView("pg_stat_database",
           "SELECT * FROM (VALUES (10.25::float8, 1::float8), (2.25::float8, 0.5::float8)) "
           "AS v(blk_read_time, blk_write_time)");
  dbcontrol::DB db = FakeDB();
  Channels c;
  std::thread task([&] { getPgStatDatabases(c.metrics, c.events, c.ticks, db, 1, c.tput); });
  c.ticks.Send(At(60));
  auto p = Points(c.NextSample());
  c.ticks.Close();
  task.join();
  // The view's times are in milliseconds: 10.25 + 2.25 = 12.5 ms gives 12500, and 1 + 0.5 = 1.5 ms
  // gives 1500. The point's name gains _us, so the plain column name must be absent.
  EXPECT_EQ(p["pgsql.status.blk_read_time_us"].Value, 12500);
  EXPECT_EQ(p["pgsql.status.blk_read_time_us"].Type, 'd');
  EXPECT_EQ(p["pgsql.status.blk_write_time_us"].Value, 1500);
  EXPECT_EQ(p.count("pgsql.status.blk_read_time"), 0u);
}

TEST_F(StatusCollectors, CollectorsThatCannotRunEndAtOnce) {
  struct Case {
    std::string view;  // the fake view's select; empty: the real server
    bool readable;
    int64_t enabled;
    std::string line;
  };
  const Case cases[] = {
      {"", true, 0, "pg_stat_databases sampling is disabled"},
      {"SELECT 1 AS unknown_column", true, 1,
       "Error: pg_stat_database has no columns we use to generate metrics"},
      {"SELECT 1 AS numbackends", false, 1, "Error: Can't query pg_stat_database"},
  };
  for (const Case& k : cases) {
    if (!k.view.empty()) FakeView("pg_stat_database", k.view, k.readable);
    dbcontrol::DB db = k.view.empty() ? OpenDB() : FakeDB();
    Channels c;
    // No tick is ever sent: the collector must return by itself.
    getPgStatDatabases(c.metrics, c.events, c.ticks, db, k.enabled, c.tput);
    EXPECT_TRUE(lines_->Has(k.line)) << k.line;
  }
  dbcontrol::DB db = OpenDB();
  Channels c;
  getBgwriter(c.metrics, c.events, c.ticks, db, 0);
  EXPECT_EQ(lines_->Count("pg_stat_bgwriter sampling is disabled"), 1);
}

TEST_F(StatusCollectors, BackgroundWriterCounters) {
  dbcontrol::DB db = OpenDB();
  Channels c;
  std::thread task([&] { getBgwriter(c.metrics, c.events, c.ticks, db, 5); });
  c.ticks.Send(At(70));
  auto p = Points(c.NextSample());
  c.ticks.Close();
  task.join();
  EXPECT_EQ(p.size(), 10u);
  for (const auto& [name, pt] : p) EXPECT_EQ(pt.Type, 'd') << name;
  EXPECT_EQ(p.count("pgsql.status.checkpoint_write_time"), 1u);
  EXPECT_EQ(TaskStatus("getBgwriter"), "OK");
}

TEST_F(StatusCollectors, ExhaustedConnectionsRaiseAnEventWithoutBlocking) {
  // busy() raises when called: the calling session is itself listed in pg_stat_activity, so the
  // count is above 0. The error code is the one a server out of connections gives.
  Fake(
      "CREATE OR REPLACE FUNCTION busy() RETURNS bigint LANGUAGE plpgsql AS $$ BEGIN "
      "IF (SELECT count(*) FROM pg_stat_activity) > 0 THEN "
      "RAISE EXCEPTION 'sorry, too many clients already' USING ERRCODE = 'too_many_connections'; "
      "END IF; RETURN 1; END $$; "
      "CREATE TABLE IF NOT EXISTS probe_ok (ok bool); GRANT SELECT ON probe_ok TO fakeuser");
  // probe_ok is a switch: with a row in it the view reads as 1, and without one the CASE reaches
  // busy() and the read fails.
  FakeView("pg_stat_bgwriter",
           "SELECT CASE WHEN (SELECT count(*) FROM probe_ok) > 0 THEN 1 ELSE busy() END "
           "AS buffers_alloc");
  // The switch is on before the collector starts, because its look for usable columns queries the
  // view as well.
  Fake("INSERT INTO probe_ok VALUES (true)");
  dbcontrol::DB db = FakeDB();
  Channels c;
  std::thread task([&] { getBgwriter(c.metrics, c.events, c.ticks, db, 1); });
  // Let the probe see the column, then make every read fail.
  c.ticks.Send(At(80));
  c.NextSample();
  Fake("DELETE FROM probe_ok");
  c.ticks.Send(At(81));
  auto ev = c.events.RecvFor(kWait);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev.value->Type, "No PostgreSQL Connections Available");
  EXPECT_EQ(ev.value->Level, "warn");
  EXPECT_EQ(ev.value->Host, 17u);
  EXPECT_EQ(ev.value->UUID.size(), 32u);
  // A full event channel: the collector goes on and only warns.
  for (int i = 0; i < 40; ++i) c.events.Send({});
  // The 40 empty events above fill the channel exactly, since the one raised at tick 81 was
  // received, so an event of tick 82 finds no room.
  c.ticks.Send(At(82));
  c.ticks.Send(At(83));  // taken only after tick 82 was handled
  c.ticks.Close();
  task.join();
  EXPECT_TRUE(lines_->Has("unable to send event to events channel"));
  EXPECT_EQ(TaskStatus("getBgwriter"), "Error");
  // Takes the lost-event warnings out of the count. What is left is the first read error, from
  // tick 81; those of ticks 82 and 83 add no warning.
  EXPECT_EQ(lines_->Count("[WARN] pid[") - lines_->Count("unable to send event"), 1)
      << "the repeated error is logged at debug level";
}

TEST_F(StatusCollectors, TransactionIdOncePerMinuteAndRepeatedInBetween) {
  const uint64_t host = 17;
  // 4294967301 is 2^32 + 5, so the first sample must show 5.
  Fake(
      "CREATE TABLE IF NOT EXISTS txids (v bigint); DELETE FROM txids; "
      "INSERT INTO txids VALUES (4294967301); GRANT SELECT ON txids TO fakeuser; "
      "CREATE OR REPLACE FUNCTION txid_current() RETURNS bigint LANGUAGE sql AS "
      "'SELECT v FROM txids'");
  // A minute whose due second is not its first.
  uint32_t base = 6000;
  while (ts::Ts(base).RandomlyWithin(60, host) == base) base += 60;
  // The loop above picked a minute whose due second is not base, so the read at base can only come
  // from the first-tick rule.
  const uint32_t due = ts::Ts(base).RandomlyWithin(60, host);
  dbcontrol::DB db = FakeDB();
  Channels c;
  auto state = checkin::Start("getTxId");
  std::thread task([&] { getTxId(c.metrics, c.ticks, db, *state); });

  c.ticks.Send(At(base));  // the first tick reads, due or not
  auto first = c.NextSample();
  EXPECT_EQ(Points(first)["pgsql.status.txid"].Value, 5);  // the low 32 bits
  EXPECT_EQ(Points(first)["pgsql.status.txid"].Type, 'g');
  // Changed only after the first sample arrived; from here a 5 means the remembered value and a 9
  // a new read.
  Fake("UPDATE txids SET v = 9");
  // A second of the same minute that is neither base nor due. With base 6000, due 6030 gives 6001
  // and due 6001 gives 6002.
  const uint32_t other = due == base + 1 ? base + 2 : base + 1;
  c.ticks.Send(At(other));
  auto repeat = c.NextSample();
  EXPECT_EQ(repeat.Timestamp, other);
  EXPECT_EQ(Points(repeat)["pgsql.status.txid"].Value, 5) << "read only at the due second";
  EXPECT_NE(repeat.Points, first.Points);
  c.ticks.Send(At(due));
  EXPECT_EQ(Points(c.NextSample())["pgsql.status.txid"].Value, 9);
  EXPECT_EQ(state->Get(), "OK");

  // A failing read after a value: error, nothing sent, the task goes on.
  Fake(
      "CREATE OR REPLACE FUNCTION txid_current() RETURNS bigint LANGUAGE sql AS "
      "'SELECT 1/0'");
  const uint32_t due2 = ts::Ts(base + 60).RandomlyWithin(60, host);
  // Another second of that minute, normally the one after due2. If due2 is the minute's last
  // second, the next would fall in the following minute, so the first is used: with base 6000,
  // due2 6090 gives 6091 and due2 6119 gives 6060.
  const uint32_t other2 = due2 == base + 119 ? base + 60 : due2 + 1;
  c.ticks.Send(At(due2));
  c.ticks.Send(At(other2));
  // The failed read sends nothing, so the next sample is already the one of other2, repeating the
  // last good value 9.
  auto next = c.NextSample();
  EXPECT_EQ(next.Timestamp, other2);
  EXPECT_EQ(Points(next)["pgsql.status.txid"].Value, 9);
  EXPECT_EQ(state->Get(), "Error");
  EXPECT_TRUE(lines_->Has("Getting TXID failed: pq: division by zero"));
  c.ticks.Close();
  task.join();
}

TEST_F(StatusCollectors, TransactionIdUnsupportedEndsTheTask) {
  Fake(
      "CREATE OR REPLACE FUNCTION txid_current() RETURNS bigint LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'not here'; END $$");
  dbcontrol::DB db = FakeDB();
  Channels c;
  auto state = checkin::Start("getTxId");
  // Fits in the channel's one slot, so it can be queued before the collector runs in this same
  // thread.
  c.ticks.Send(At(1));
  getTxId(c.metrics, c.ticks, db, *state);  // returns by itself
  EXPECT_TRUE(lines_->Has("Getting TXID unsupported: pq: not here"));
  EXPECT_EQ(c.metrics.Len(), 0u);
}

TEST_F(StatusCollectors, UptimeGoingDownIsOneRestartEvent) {
  // The fake start time lies s seconds before now(), so the uptime the collector sees is the
  // number in the table.
  Fake(
      "CREATE TABLE IF NOT EXISTS uptimes (s int); DELETE FROM uptimes; "
      "INSERT INTO uptimes VALUES (100000); GRANT SELECT ON uptimes TO fakeuser; "
      "CREATE OR REPLACE FUNCTION pg_postmaster_start_time() RETURNS timestamptz "
      "LANGUAGE sql AS 'SELECT now() - make_interval(secs => (SELECT s FROM uptimes))'");
  dbcontrol::DB db = FakeDB();
  Channels c;
  std::thread task([&] { getUptime(c.events, c.ticks, db); });
  // Of the steps between these values only 100001 to 3 goes down, so one event is expected.
  for (int s : {100000, 100001, 3, 4}) {
    // When the third Send below returns, at least one tick was handled wholly after this update,
    // so each value is read before the next replaces it. Later ticks may already see the next
    // value, which does no harm as the order is kept.
    Fake("UPDATE uptimes SET s = " + std::to_string(s));
    // The third tick is taken only once the first was handled.
    for (uint32_t t : {200, 300, 400}) c.ticks.Send(At(t + s % 7));
  }
  c.ticks.Close();
  task.join();
  ASSERT_EQ(c.events.Len(), 1u);
  auto ev = *c.events.Recv();
  EXPECT_EQ(ev.Type, "Database Server Restart");
  EXPECT_EQ(ev.Metric, "pgsql.status.uptime");
  EXPECT_EQ(ev.Level, "warn");
  EXPECT_EQ(ev.Message, "uptime 100001 -> 3");
  EXPECT_TRUE(lines_->Has("Starting uptime: 100000"));
  EXPECT_EQ(TaskStatus("getUptime"), "OK");
}

TEST_F(StatusCollectors, UnreachableServerRaisesConnectionErrorEvents) {
  testbed::PgCluster& pg = testutil::Pg();
  pq::Config cfg;
  cfg.params = {{"host", "127.0.0.1"},    {"port", std::to_string(testbed::FreePort())},
                {"user", pg.superuser()}, {"password", pg.password()},
                {"dbname", "postgres"},   {"sslmode", "disable"}};
  auto db = dbcontrol::DB::Open(cfg);
  // Opening succeeds with nothing listening on the port; the refusal shows only when a tick makes
  // the collector connect.
  ASSERT_TRUE(db.ok());
  Channels c;
  std::thread task([&] { getUptime(c.events, c.ticks, *db); });
  for (uint32_t s : {10, 11}) {
    c.ticks.Send(At(s));
    auto ev = c.events.RecvFor(kWait);
    ASSERT_TRUE(ev.ok());
    EXPECT_EQ(ev.value->Type, "Database Connection Error");
    EXPECT_EQ(ev.value->Start, s);
    EXPECT_EQ(ev.value->Level, "warn");
    EXPECT_NE(ev.value->Message.find("refused"), std::string::npos) << ev.value->Message;
  }
  c.ticks.Close();
  task.join();
  EXPECT_EQ(TaskStatus("getUptime"), "Error");
}

TEST_F(StatusCollectors, ThroughPgBouncer) {
  std::string error;
  auto bouncer = testbed::PgBouncer::Start(testutil::Pg(), &error);
  ASSERT_NE(bouncer, nullptr) << error;
  testbed::PgCluster& pg = testutil::Pg();
  pq::Config cfg;
  cfg.params = {{"host", bouncer->host()}, {"port", std::to_string(bouncer->port())},
                {"user", pg.superuser()},  {"password", pg.password()},
                {"dbname", "postgres"},    {"sslmode", "disable"}};
  // As after detecting PgBouncer: it refuses start-up parameters it does not
  // know. Process-wide, so this test comes last.
  pq::OmitExtraFloatDigits();
  dbcontrol::SetConcurrency(1);
  auto opened = dbcontrol::DB::Open(cfg);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  dbcontrol::DB db = *opened;
  ASSERT_FALSE(db.Ping()) << db.Ping().message();
  lines_->Clear();
  // Set to false first, so that a true answer has to come from asking through the bouncer and not
  // from what an earlier test left.
  snapshot::testing::SetSupported(false);
  EXPECT_TRUE(snapshot::PgStatClearSnapshotSupported(db));
  for (bool cleared : {true, false}) {
    snapshot::testing::SetSupported(cleared);
    Channels c;
    std::thread task([&] { getPgStatDatabases(c.metrics, c.events, c.ticks, db, 1, c.tput); });
    c.ticks.Send(At(10));
    EXPECT_EQ(Points(c.NextSample()).size(), 17u);
    c.ticks.Close();
    task.join();
  }
  Channels c;
  auto state = checkin::Start("getTxId");
  std::thread txid([&] { getTxId(c.metrics, c.ticks, db, *state); });
  c.ticks.Send(At(20));
  EXPECT_GT(Points(c.NextSample())["pgsql.status.txid"].Value, 0);
  c.ticks.Close();
  txid.join();

  Channels s;
  rt::Chan<sendstuff::Vars> vars(10);
  // Queued in advance because getShowAll runs in this thread: the false ends it after one capture,
  // and the ten slots of vars take the result without a reader.
  rt::Chan<bool> go_on(1);
  go_on.Send(false);
  s.ticks.Send(At(30));
  getShowAll(vars, s.events, s.ticks, db, 1, go_on);  // one capture, then ends
  ASSERT_EQ(vars.Len(), 1u) << ::testing::PrintToString(lines_->Lines());
  EXPECT_EQ(vars.Recv()->count("work_mem"), 1u);
}

}  // namespace
}  // namespace qx::main
