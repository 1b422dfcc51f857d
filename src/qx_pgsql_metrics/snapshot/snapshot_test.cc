// The probe, the clearing call and the tick relay against the test bed's
// server.
#include "qx_pgsql_metrics/snapshot/snapshot.h"

#include <chrono>
#include <thread>

#include "checkin/checkin.h"
#include "gtest/gtest.h"
#include "qx_pgsql_metrics/collector_test_util.h"

namespace qx::snapshot {
namespace {

using testutil::OpenDB;
using testutil::Psql;

// Ticks built from whole seconds compare by value, so a test can tell which one came through.
polytick::Time At(int s) { return polytick::Time(std::chrono::seconds(s)); }

TEST(Snapshot, ClearingBeforeAnyProbeIsUnsupported) {
  // The flag is process-wide and an earlier test may have left it true, so each test sets or
  // clears it before relying on it.
  testing::SetSupported(false);
  dbcontrol::DB db = OpenDB();
  rt::Error err = ClearPgStatSnapshot(db);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrUnsupported()));
  EXPECT_EQ(err.message(), "pg_stat_clear_snapshot() unsupported");
}

TEST(Snapshot, ProbeFindsTheFunctionAndClearingWorks) {
  testing::SetSupported(false);
  dbcontrol::DB db = OpenDB();
  EXPECT_TRUE(PgStatClearSnapshotSupported(db));
  EXPECT_TRUE(Supported());
  // An rt::Error tests true when it holds an error, so EXPECT_FALSE here means the clearing
  // succeeded.
  EXPECT_FALSE(ClearPgStatSnapshot(db));
  // Once known, the answer comes without the server.
  db.Close();
  EXPECT_TRUE(PgStatClearSnapshotSupported(db));
}

TEST(Snapshot, ServerWithoutTheFunctionAnswersFalseAtOnce) {
  // PostgreSQL keeps functions per database, so renaming this one in a database of its own leaves
  // the other tests' server functions intact.
  testutil::FreshDatabase("nosnap");
  Psql(
      "SET allow_system_table_mods = on; ALTER FUNCTION pg_catalog.pg_stat_clear_snapshot() RENAME "
      "TO pg_stat_clear_snapshot_gone",
      "nosnap");
  testing::SetSupported(false);
  testing::SetRetryPause(std::chrono::seconds(30));  // a retry would show as a hang
  dbcontrol::DB db = OpenDB("nosnap");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(PgStatClearSnapshotSupported(db));
  // The bound lies below the 30-second pause, so even a single retry would fail the test, while a
  // slow connection still has 20 seconds to answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(Supported());
  EXPECT_TRUE(ClearPgStatSnapshot(db).Is(ErrUnsupported())) << ClearPgStatSnapshot(db).String();
  // The pause is process-wide too; the next test measures the one-second default and would take a
  // minute with the 30 seconds left in place.
  testing::SetRetryPause(std::chrono::seconds(1));
}

TEST(Snapshot, RepeatedOtherFailuresCountAsSupported) {
  testing::SetSupported(false);
  dbcontrol::DB db = OpenDB();
  db.Close();  // every statement fails with a client error now
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(PgStatClearSnapshotSupported(db));
  // Three attempts have two pauses between them, as the third failure ends the loop before
  // sleeping: 2 x 1 s = 2 s, less 100 ms of tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  rt::Error err = ClearPgStatSnapshot(db);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrUnsupported()));  // the handle's own error
}

TEST(Snapshot, RelayForwardsTheNewestWaitingTick) {
  testing::SetSupported(true);
  dbcontrol::DB db = OpenDB();
  // Room for two ticks lets both wait before the relay starts. The relay then receives tick 1,
  // clears the snapshot, finds tick 2 waiting and sends that one instead.
  rt::Chan<polytick::Time> in(2);
  rt::Chan<polytick::Time> out(0);
  in.Send(At(1));
  in.Send(At(2));
  std::thread relay([&] { ClearPgStatSnapshotTicker(in, db, out); });
  auto got = out.RecvFor(std::chrono::seconds(30));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, At(2));
  // With nothing newer waiting after the clearing, the relay sends the received tick itself.
  in.Send(At(3));
  got = out.RecvFor(std::chrono::seconds(30));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, At(3));
  // Closing `in` is what ends the relay's loop, so it must come before the join, which would
  // otherwise wait forever.
  in.Close();
  relay.join();
  EXPECT_EQ(out.TryRecv().status, rt::RecvStatus::kEmpty);
  EXPECT_EQ(checkin::testing::Entry("clearPgStatTx").Status, "OK");
}

TEST(Snapshot, RelayDropsTicksWhileClearingFailsAndWarnsAgainAfterRecovery) {
  testutil::FreshDatabase("snaprelay");
  // The relay connects as an ordinary role because a superuser bypasses the EXECUTE check and
  // would never see the failure. Roles are shared by the whole server, hence the drop of one left
  // by an earlier run.
  Psql("DROP ROLE IF EXISTS snapuser; CREATE ROLE snapuser LOGIN PASSWORD 'snap'");
  Psql("REVOKE EXECUTE ON FUNCTION pg_stat_clear_snapshot() FROM PUBLIC", "snaprelay");
  testutil::RestoreStderr restore;
  auto lines = testutil::LogLines::Install();
  // Set by hand instead of probing, so that the relay reaches the server and meets the permission
  // error rather than ErrUnsupported().
  testing::SetSupported(true);
  dbcontrol::DB db = OpenDB("snaprelay", "snapuser", "snap");
  rt::Chan<polytick::Time> in(1);
  rt::Chan<polytick::Time> out(0);
  std::thread relay([&] { ClearPgStatSnapshotTicker(in, db, out); });

  auto failing_tick = [&](int s) {
    in.Send(At(s));
    // Nothing comes out; wait until the relay has recorded the failure.
    for (int i = 0; i < 3000 && checkin::testing::Entry("clearPgStatTx").Status != "Error"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(checkin::testing::Entry("clearPgStatTx").Status, "Error");
    EXPECT_EQ(out.RecvFor(std::chrono::milliseconds(200)).status, rt::RecvStatus::kTimeout);
  };
  failing_tick(1);
  failing_tick(2);
  EXPECT_EQ(lines->Count("[WARN]"), 1) << "a repeated failure is logged at debug level";
  EXPECT_TRUE(lines->Has("clearPgStatSnapshot: pq: permission denied"))
      << ::testing::PrintToString(lines->Lines());

  Psql("GRANT EXECUTE ON FUNCTION pg_stat_clear_snapshot() TO snapuser", "snaprelay");
  in.Send(At(3));
  auto got = out.RecvFor(std::chrono::seconds(30));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, At(3));
  EXPECT_EQ(checkin::testing::Entry("clearPgStatTx").Status, "OK");

  Psql("REVOKE EXECUTE ON FUNCTION pg_stat_clear_snapshot() FROM snapuser", "snaprelay");
  checkin::Update("clearPgStatTx", "Started", "");
  failing_tick(4);
  // After forwarding tick 3 the relay passes an empty error to its logger, so the same permission
  // error at tick 4 counts as new: one warning before the recovery and one after.
  EXPECT_EQ(lines->Count("[WARN]"), 2) << "success forgets the remembered failure";
  in.Close();
  relay.join();
}

}  // namespace
}  // namespace qx::snapshot
