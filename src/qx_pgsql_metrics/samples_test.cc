/*
 * Runs the whole EXPLAIN stage in-process against a real PostgreSQL server and checks what comes
 * out of its channels. The fixture owns the channels, a settable clock and a counter of connection
 * attempts. A test calls Start, gives or closes the credentials, sends samples and reads them back
 * with Next. Teardown relies on the stage having been started, because it waits for the output
 * channel to close.
 */
#include "qx_pgsql_metrics/samples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/connect_db.h"
#include "rt/task.h"

namespace qx::main {
namespace {

using namespace std::chrono_literals;
using testutil::Pg;
using testutil::Psql;
using Ref = metricagent::QuerySampleRef;

// The id is chosen by the test, not derived from the text. Verdicts are remembered per id, so
// different texts need different ids.
Ref Sample(uint64_t id, std::string db, std::string text) {
  auto s = std::make_shared<api_client::QuerySample>();
  s->Query = id;
  s->Host = 17;
  s->Database = std::move(db);
  s->Text = std::move(text);
  return s;
}

// The stage running in this process against the test bed's server.
class PipelineTest : public ::testing::Test {
 protected:
  // The table has an index on id and none on note, so a filter on note needs a sequential scan.
  // ANALYZE gives the planner statistics for the 10000 rows.
  static void SetUpTestSuite() {
    testutil::FreshDatabase("pshop");
    Psql(
        "CREATE TABLE items(id int PRIMARY KEY, note text);"
        "INSERT INTO items SELECT g, 'n' || g FROM generate_series(1, 10000) g; ANALYZE items;",
        "pshop");
  }

  // Replaces the process-wide memory and clock, so failures recorded in one test do not reach
  // another, and wraps getDB to count the attempts.
  PipelineTest() {
    memory_.now = [this] { return now_.load(); };
    settings_.host = 17;
    settings_.max_sample_slots = 100;
    settings_.memory = &memory_;
    settings_.connect = [this](const CredentialMap& m) {
      ++connects_;
      return getDB(m, true, true);
    };
  }

  // Closing out_ after handleSamples returns is the caller's duty, and it is what ends the drain
  // in the destructor.
  void Start() {
    rt::Go("handleSamples test", [this] {
      handleSamples(creds_, in_, out_, metrics_, events_, settings_);
      out_.Close();
    });
  }
  // The EXPLAIN task asks once; the send returns when it has the map.
  void GiveCredentials() { creds_.Send(creds()); }
  CredentialMap creds() const {
    testbed::PgCluster& pg = Pg();
    return {{"user", pg.superuser()},
            {"pass", pg.password()},
            {"host", pg.host()},
            {"port", std::to_string(pg.port())},
            {"db", "postgres"}};
  }
  // Returns null after 20 seconds without a sample, so callers assert on the result before using
  // it.
  Ref Next() {
    auto got = out_.RecvFor(20s);
    EXPECT_TRUE(got.ok()) << "no sample came out";
    return got.ok() ? *got.value : nullptr;
  }
  // The background task uses these members, so they must not go away under it. Closing in_ ends
  // the stage, and draining out_ until it closes waits for that end.
  ~PipelineTest() override {
    if (!in_.Closed()) in_.Close();
    while (out_.Recv()) {
    }
    if (!creds_.Closed()) creds_.Close();
  }

  rt::Chan<CredentialMap> creds_{0};
  metricagent::QuerySampleChan in_{256}, out_{256};
  rt::Chan<telemetry::Sample> metrics_{400};
  rt::Chan<api_client::Event> events_{40};
  // Atomic because the test advances it while the EXPLAIN task reads it.
  std::atomic<ts::Ts> now_{ts::Ts(1700000000)};
  ExplainMemory memory_{std::move(lastseen32p::NewSketch(2000)).value()};
  ExplainSettings settings_;
  std::atomic<int> connects_{0};
};

TEST_F(PipelineTest, PlansReachTheSenderAndSeqScansBecomeMetrics) {
  Start();
  GiveCredentials();
  // The backticks are part of the input; the stage strips them, as the check on Database below
  // shows.
  in_.Send(Sample(0x51, "`pshop`", "SELECT * FROM items WHERE note = 'x'"));
  Ref s = Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Database, "pshop");
  ASSERT_TRUE(s->Plan) << (s->ExplainError ? s->ExplainError->Message : "");
  EXPECT_NE(s->Plan->find("\"Seq Scan\""), std::string::npos);
  auto got = metrics_.RecvFor(5s);
  ASSERT_TRUE(got.ok());
  const telemetry::Sample* m = &*got.value;
  EXPECT_EQ(m->Host, 17u);
  // The query id appears in the metric name as 16 hex digits, so 0x51 becomes 0000000000000051.
  EXPECT_EQ(m->Points->at("host.queries.q.0000000000000051.no_index.tput").Value, 1);
  EXPECT_EQ(m->Points->at("host.totals.queries.no_index.tput").Type, telemetry::kCount);

  // Never explained: a bind parameter, a name that is not one, a truncated text.
  in_.Send(Sample(0x52, "pshop", "SELECT * FROM items WHERE id = $1"));
  in_.Send(Sample(0x53, "my db", "SELECT 1"));
  auto cut = Sample(0x54, "pshop", "SELECT 1");
  cut->Truncated = true;
  in_.Send(cut);
  for (int i = 0; i < 3; ++i) {
    Ref r = Next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Plan);
    EXPECT_FALSE(r->ExplainError);
  }
  // The one attempt belongs to the first sample; the three later ones were forwarded without
  // reaching the EXPLAIN task.
  EXPECT_EQ(connects_.load(), 1);
}

// At shutdown the metric channel can close while an EXPLAIN still runs:
// the plan still reaches the sender and nothing panics.
TEST_F(PipelineTest, AClosedMetricChannelOnlyDropsTheSeqScanPoints) {
  Start();
  GiveCredentials();
  // Closed before the sample is sent, so the plan's points are sure to meet a closed channel.
  metrics_.Close();
  in_.Send(Sample(0x55, "pshop", "SELECT * FROM items WHERE note = 'y'"));
  Ref s = Next();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Plan) << (s->ExplainError ? s->ExplainError->Message : "");
  EXPECT_NE(s->Plan->find("\"Seq Scan\""), std::string::npos);
}

TEST_F(PipelineTest, AnUnreachableDatabaseIsLeftAloneForAnHour) {
  Start();
  GiveCredentials();
  in_.Send(Sample(0x61, "nosuchdb", "SELECT 1"));
  Ref s = Next();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Plan);
  auto got = events_.RecvFor(5s);
  ASSERT_TRUE(got.ok());
  const api_client::Event* e = &*got.value;
  EXPECT_EQ(e->Type, "Database Connection Error");
  EXPECT_EQ(e->Level, "info");
  EXPECT_EQ(e->Message,
            "Failed connecting to database [nosuchdb] to explain query "
            "[0000000000000061](qx.query.id=0000000000000061)");
  // At 3599 seconds after the failure the database is still skipped and the count stays at 1. One
  // second more makes 3600, and a second attempt follows.
  now_ = now_.load() + 3599;
  in_.Send(Sample(0x62, "nosuchdb", "SELECT 2"));
  ASSERT_TRUE(Next());
  EXPECT_EQ(connects_.load(), 1);
  now_ = now_.load() + 1;
  in_.Send(Sample(0x63, "nosuchdb", "SELECT 3"));
  ASSERT_TRUE(Next());
  EXPECT_EQ(connects_.load(), 2);
  // A URL is only a database name.
  in_.Send(Sample(0x64, "postgresql://postgres@127.0.0.1/pshop", "SELECT 4"));
  ASSERT_TRUE(Next());
  EXPECT_EQ(connects_.load(), 3);
}

TEST_F(PipelineTest, WithoutCredentialsEverySampleStillArrives) {
  // These six arrive while the task still waits for credentials, so they pass through its first
  // loop. The six sent after creds_ closes take the drain loop instead.
  Start();
  // Queued before the step knows whether it may EXPLAIN.
  for (uint64_t i = 1; i <= 6; ++i) in_.Send(Sample(0x70 + i, "pshop", "SELECT 1"));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Next());
  creds_.Close();
  for (uint64_t i = 1; i <= 6; ++i)
    in_.Send(Sample(0x80 + i, "pshop", "SELECT " + std::to_string(i)));
  for (int i = 0; i < 6; ++i) {
    Ref r = Next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Plan);
  }
  EXPECT_EQ(connects_.load(), 0);
  in_.Close();
  EXPECT_EQ(out_.RecvFor(10s).status, rt::RecvStatus::kClosed);  // ends once the input does
}

TEST_F(PipelineTest, ALockedTableNeverHoldsTheStreamUp) {
  Start();
  GiveCredentials();
  // Opens the connection and proves that plans work before the lock is taken, so the later
  // failures come from the lock alone.
  in_.Send(Sample(0x90, "pshop", "SELECT * FROM items WHERE id = 1"));
  Ref warm = Next();
  ASSERT_TRUE(warm && warm->Plan);
  dbcontrol::DB other = testutil::OpenDB("pshop");
  auto tx = other.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_FALSE(tx->Exec("LOCK TABLE items IN ACCESS EXCLUSIVE MODE").error());
  // Seven is one more than the stage can hold: five queued and one in the task's hands. At least
  // one sample is therefore turned away without a plan.
  for (uint64_t i = 1; i <= 7; ++i) {
    in_.Send(Sample(0xa0 + i, "pshop", "SELECT note FROM items WHERE id = " + std::to_string(i)));
  }
  int locked = 0, bare = 0;
  for (int i = 0; i < 7; ++i) {
    Ref r = Next();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Plan);
    // 55P03 is PostgreSQL's lock_not_available, reported when a lock wait is given up.
    if (r->ExplainError && r->ExplainError->CodeStr == "55P03") ++locked;
    if (!r->ExplainError) ++bare;
  }
  // If the task has not yet taken a sample when the queue fills, five are held and two go past;
  // otherwise six and one. Hence the lower bounds instead of exact counts.
  EXPECT_GE(locked, 5);
  EXPECT_GE(bare, 1);
  EXPECT_EQ(locked + bare, 7);
}

}  // namespace
}  // namespace qx::main
