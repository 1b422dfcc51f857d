// Token accounting of the concurrency-limited handle against a real server.
#include "dbcontrol/dbcontrol.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testbed/pg.h"

namespace qx::dbcontrol {
namespace {

using testbed::PgCluster;

pq::Config ServerConfig() {
  PgCluster& pg = PgCluster::Shared();
  pq::Config c;
  c.params = {{"host", pg.host()},
              {"port", std::to_string(pg.port())},
              {"user", pg.superuser()},
              {"password", pg.password()},
              {"dbname", "postgres"},
              {"sslmode", "disable"},
              {"fallback_application_name", "dbcontrol_test"}};
  return c;
}

// The limit stays set for the whole process, so each test opens its handle through here with the
// limit it needs.
DB OpenWithLimit(int n) {
  SetConcurrency(n);
  auto db = DB::Open(ServerConfig());
  EXPECT_TRUE(db.ok()) << db.error().message();
  return std::move(db).value();
}

TEST(DbControl, NonPositiveLimitMeansUnlimited) {
  for (int n : {0, -3}) {
    SetConcurrency(n);
    EXPECT_EQ(Concurrency(), 0);
    DB db = OpenWithLimit(n);
    EXPECT_EQ(db.FreeTokens(), -1);
    EXPECT_EQ(db.layer().stats().max_idle, 2);  // the layer's own default
    auto rows = db.Query("SELECT 1");
    ASSERT_TRUE(rows.ok());
    // An rt::Error is true when it holds an error, so EXPECT_FALSE on a call means that it
    // succeeded.
    EXPECT_FALSE(db.Ping());  // never waits, although rows are held
  }
}

TEST(DbControl, HandleKeepsTheLimitOfItsOpening) {
  DB db = OpenWithLimit(2);
  SetConcurrency(5);
  EXPECT_EQ(Concurrency(), 5);
  EXPECT_EQ(db.FreeTokens(), 2);
  EXPECT_EQ(db.layer().stats().max_idle, 2);
  // Two is also the layer's default idle count, so only this handle, with 3, shows that Open
  // really passes the limit on.
  DB other = OpenWithLimit(3);
  EXPECT_EQ(other.layer().stats().max_idle, 3);
  // The layer's refusal comes back unchanged, with no handle.
  pq::Config bad = ServerConfig();
  // The valid settings stay in place, so the unknown option alone causes the refusal.
  bad.params.emplace_back("no_such_option", "x");
  auto refused = DB::Open(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "pq: invalid connection option \"no_such_option\"");
}

TEST(DbControl, EveryWrapperGivesItsTokenBackOnce) {
  // With a single token, FreeTokens is 0 or 1 and shows at once whether a wrapper holds it. A
  // token given back twice would go unseen in the count, as the channel has room for one, so the
  // checks are on the moment of return.
  DB db = OpenWithLimit(1);
  {
    auto rows = db.Query("SELECT generate_series(1, 2)");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(db.FreeTokens(), 0);
    EXPECT_TRUE(rows->Next());
    EXPECT_TRUE(rows->Next());
    EXPECT_FALSE(rows->Next());  // the end gives it back
    EXPECT_EQ(db.FreeTokens(), 1);
    EXPECT_FALSE(rows->Close());
    EXPECT_FALSE(rows->Next());
    EXPECT_EQ(db.FreeTokens(), 1);
  }
  EXPECT_EQ(db.FreeTokens(), 1);
  {
    auto rows = db.Query("SELECT generate_series(1, 2)");
    ASSERT_TRUE(rows.ok());
    EXPECT_TRUE(rows->Next());
    EXPECT_FALSE(rows->Close());  // closed before the end
    EXPECT_EQ(db.FreeTokens(), 1);
    EXPECT_FALSE(rows->Next());
  }
  {
    Row row = db.QueryRow("SELECT 7");
    EXPECT_EQ(db.FreeTokens(), 0);
    int v = 0;
    EXPECT_FALSE(row.Scan(v));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(db.FreeTokens(), 1);
    EXPECT_TRUE(row.Scan(v).Is(pq::ErrNoRows()));  // asks the layer again
    EXPECT_EQ(db.FreeTokens(), 1);
  }
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(db.FreeTokens(), 0);
    int v = 0;
    // If this statement took a token of its own, it would wait for ever on the one that tx holds.
    EXPECT_FALSE(tx->QueryRow("SELECT 1").Scan(v));  // inside: no further token
    EXPECT_FALSE(tx->Commit());
    EXPECT_EQ(db.FreeTokens(), 1);
    EXPECT_TRUE(tx->Rollback().Is(pq::ErrTxDone()));
    EXPECT_EQ(db.FreeTokens(), 1);
  }
  // Failed statements keep no token.
  EXPECT_FALSE(db.Query("SELEC 1").ok());
  EXPECT_EQ(db.FreeTokens(), 1);
  int v = 0;
  // The syntax error arrives through Scan, which gives the token back on failure as well.
  EXPECT_TRUE(db.QueryRow("SELEC 1").Scan(v));
  EXPECT_EQ(db.FreeTokens(), 1);
  EXPECT_TRUE(db.Exec("SELEC 1").error());
  EXPECT_EQ(db.FreeTokens(), 1);
}

TEST(DbControl, AbandonedWrappersGiveTheirTokenBack) {
  DB db = OpenWithLimit(1);
  try {
    auto rows = db.Query("SELECT generate_series(1, 3)");
    ASSERT_TRUE(rows.ok());
    // Reads one row of three, so the end is not reached and only the destructor, run by the throw,
    // can return the token.
    rows->Next();
    throw std::runtime_error("collector failed mid-read");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(db.FreeTokens(), 1);
  { Row unread = db.QueryRow("SELECT 1"); }
  EXPECT_EQ(db.FreeTokens(), 1);
  ASSERT_FALSE(db.Exec("CREATE TABLE IF NOT EXISTS dbcontrol_tx (v int)").error());
  ASSERT_FALSE(db.Exec("TRUNCATE dbcontrol_tx").error());
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx.ok());
    // The block ends without Commit, so the destructor must undo this insert.
    ASSERT_TRUE(tx->Exec("INSERT INTO dbcontrol_tx VALUES (1)").ok());
  }
  EXPECT_EQ(db.FreeTokens(), 1);
  // Starts at -1 so that the 0 expected below can only come from the query.
  int64_t n = -1;
  ASSERT_FALSE(db.QueryRow("SELECT count(*) FROM dbcontrol_tx").Scan(n));
  EXPECT_EQ(n, 0);  // rolled back
}

TEST(DbControl, SecondTaskWaitsForTheOnlyToken) {
  DB db = OpenWithLimit(1);
  // Keeps the only token until its Scan further down.
  Row held = db.QueryRow("SELECT 1");
  std::atomic<bool> done{false};
  int got = 0;
  // The thread's QueryRow blocks in Take, before its statement reaches the server.
  std::thread other([&] {
    EXPECT_FALSE(db.QueryRow("SELECT 2").Scan(got));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());  // cannot have run: the token is held here
  int v = 0;
  // This Scan frees the token and must come before the join, or both threads would wait for each
  // other.
  EXPECT_FALSE(held.Scan(v));
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got, 2);
}

// Four tasks make 15 queries each on one token, and the highest number of holders seen at once is
// recorded.
TEST(DbControl, TasksNeverHoldTheHandleAtOnce) {
  DB db = OpenWithLimit(1);
  std::atomic<int> holders{0}, most{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto rows = db.Query("SELECT $1::int", t);
        ASSERT_TRUE(rows.ok()) << rows.error().message();
        int now = ++holders;
        int prev = most.load();
        // Raises most to now unless another task has already stored as much; a failed exchange
        // reloads prev, and the loop compares again.
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        // Counted down before the rows are drained, because the final Next gives the token back.
        // Counting down after it would let the next task count itself in first, and most could
        // reach 2 without any overlap.
        --holders;
        while (rows->Next()) {
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(db.FreeTokens(), 1);
  EXPECT_LE(db.layer().stats().open, 1);  // one operation at a time needs one connection
}

}  // namespace
}  // namespace qx::dbcontrol
