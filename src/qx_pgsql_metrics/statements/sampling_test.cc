/*
 * Checks how activity rows become query samples, from the bare text rules up to the whole loop.
 * The first tests call DecideText, samplingEvent and readSample directly, the last of these on
 * rows made by SELECTs of literals. The GetSamples tests share a fixture that queues the ticks,
 * closes their channel and runs the loop on the test's own thread, so logs, state and samples are
 * final when the checks start.
 */
#include "qx_pgsql_metrics/statements/sampling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "checkin/checkin.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "queryagent/samplechain/samplechain.h"
#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/statements/sources.h"
#include "rt/task.h"

namespace qx::statements {
namespace {

using namespace std::chrono_literals;
using testutil::LogLines;
using testutil::OpenDB;

// With limits of 4096 and 16384, a 5000-byte text is cut when ordinary and kept whole when
// important. Kept whole, it is still flagged with track 1024, since 5000 >= 1023, but not with
// 8192, since 5000 < 8191. A text of exactly 4096 bytes is not over the limit. The placeholder
// rule matches the bytes "$1", so "$10" counts too.
TEST(DecideText, FollowsTheRulesInOrder) {
  const std::string five_k(5000, 'x'), four_k(4096, 'y');
  struct Case {
    std::string text;
    bool important;
    uint64_t track;
    size_t want_len;
    bool truncated;
    std::string reason;
  } cases[] = {
      {"SELECT * FROM t WHERE id = $1", false, 1024, 0, false, "offhost-prepared-statement"},
      {"SELECT * FROM t WHERE a = $2 AND b = $10", false, 1024, 0, false,
       "offhost-prepared-statement"},
      {"SELECT * FROM t WHERE id = $2", false, 1024, 29, false, ""},
      {five_k, false, 1024, 4096, true, ""},
      {five_k, true, 1024, 5000, true, ""},   // whole, but the server cut it at 1023
      {five_k, true, 8192, 5000, false, ""},  // whole and complete
      {four_k, false, 8192, 4096, false, ""},
      {std::string(20000, 'z'), true, 65536, 16384, true, ""},
      {std::string(1023, 'w'), false, 1024, 1023, true, ""},
  };
  for (const Case& c : cases) {
    SampleText t = DecideText(c.text, 1, c.important, 4096, 16384, c.track);
    EXPECT_EQ(t.text.size(), c.want_len) << c.text.substr(0, 40);
    EXPECT_EQ(t.truncated, c.truncated) << c.text.substr(0, 40);
    EXPECT_EQ(t.empty_reason, c.reason) << c.text.substr(0, 40);
  }
}

TEST(SamplingEvent, IdAndTagsComeFromOneDigestWhicheverIsAskedFirst) {
  const std::string text = "/*app=shop*/ SELECT * FROM items WHERE id = 5";
  std::string copy = text;
  digest::DigestResult d = pgsql::Digest(copy);
  const uint64_t want = ident::IDFromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.digest.data()), d.digest.size()));
  // a is asked for its tags first and b for its id first, so both orders of the lazy computation
  // must agree.
  samplingEvent a, b;
  a.text = b.text = text;
  ASSERT_EQ(a.Tags().size(), 1u);
  EXPECT_EQ(a.QueryID(), want);
  EXPECT_EQ(b.QueryID(), want);
  ASSERT_EQ(b.Tags().size(), 1u);
  EXPECT_EQ(b.Tags()[0].Name, "app");
  EXPECT_EQ(a.text, text);  // the digest never touches the event's text
  b.timestamp = 1700000000.75;
  EXPECT_EQ(ts::FromTime(b.Timestamp()), ts::Ts(1700000000));
}

// Reads the one row of `select` with readSample.
rt::Result<std::optional<samplingEvent>> ReadOne(dbcontrol::DB& db, const std::string& select) {
  auto rows = db.Query(select);
  if (!rows.ok()) return rows.error();
  EXPECT_TRUE(rows->Next());
  auto got = readSample(*rows, rows->Columns().size());
  (void)rows->Close();
  return got;
}

TEST(ReadSample, ColumnLayoutsStatesAndOrigins) {
  dbcontrol::DB db = OpenDB();
  // Five columns and a trailing comma, so a case can append the state and what follows. The NULL
  // user must read as an empty string, and 2500000000.7 nanoseconds must lose its fraction.
  const std::string six =
      "SELECT 'd', NULL::text, 1700000000.5::float8, 2500000000.7::float8, 'q', ";
  auto got = ReadOne(db, six + "'active'");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->database, "d");
  EXPECT_EQ((*got)->user, "");
  EXPECT_EQ((*got)->duration, 2500000000);
  EXPECT_EQ((*got)->text, "q");
  // An idle row is a success without an event, not an error.
  for (const char* idle : {"idle", "idle in transaction", "idle in transaction (aborted)"}) {
    auto r = ReadOne(db, six + "'" + idle + "'");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << idle;
  }
  auto seven = ReadOne(db, six + "'active', 'app'");
  ASSERT_TRUE(seven.ok() && *seven);
  EXPECT_EQ((*seven)->applicationName, "app");

  // Nine columns; each case appends the port as the tenth. NULL, 65535 and -1, which PostgreSQL
  // reports for Unix sockets, give no origin, while 1 does.
  const std::string ten = six + "'active', 'app', 42::bigint, '10.1.2.3'::text, ";
  struct Case {
    const char* port;
    const char* origin;
  } ports[] = {
      {"5432", "10.1.2.3:5432"}, {"NULL::int", ""}, {"-1", ""}, {"65535", ""}, {"1", "10.1.2.3:1"}};
  for (const Case& c : ports) {
    auto r = ReadOne(db, ten + c.port);
    ASSERT_TRUE(r.ok() && *r) << c.port;
    EXPECT_EQ((*r)->origin, c.origin) << c.port;
  }
  EXPECT_FALSE(ReadOne(db, ten + "5432, 'extra'").ok());
  EXPECT_FALSE(ReadOne(db, "SELECT NULL::text, 'u', 1::float8, 1::float8, 'q', 'active'").ok());
  // Another width reads nothing: an empty event the loop skips.
  auto eight = ReadOne(db, six + "'active', 'app', 1");
  ASSERT_TRUE(eight.ok() && *eight);
  EXPECT_EQ((*eight)->text, "");
}

// GetSamples over a query of the test's choosing, ticked by hand.
class GetSamplesTest : public ::testing::Test {
 protected:
  GetSamplesTest() {
    checkin::testing::Reset();
    state_ = checkin::Start("GetSamples");
    auto chain = samplechain::New(samplechain::Settings{}, nullptr, [] { return 0.0; });
    EXPECT_TRUE(chain.ok());
    chain_ = std::move(chain).value();
    settings_.host = 17;
  }
  // Runs the loop for `n` ticks of the statement `sql`.
  void Run(const std::string& sql, int n) {
    // The lambda stays in settings_ after this call returns, so it holds its own copy of sql.
    settings_.query = [sql](dbcontrol::DB&) -> rt::Result<std::string> { return sql; };
    RunWith(n);
  }
  // The channel has room for n ticks, so the sends complete before a receiver exists. Closing it
  // beforehand lets GetSamples return after the queued ticks; otherwise it would wait for another
  // and the test would hang.
  void RunWith(int n) {
    rt::Chan<polytick::Time> ticks(n);
    for (int i = 0; i < n; ++i) ticks.Send(ts::Ts(1700000000 + i).Time());
    ticks.Close();
    GetSamples(ticks, db_, samples_, chain_, settings_, *state_);
  }

  std::shared_ptr<LogLines> log_ = LogLines::Install(6);
  testutil::RestoreStderr restore_;
  dbcontrol::DB db_ = OpenDB();
  metricagent::QuerySampleChan samples_{256};
  filter::FilterChain chain_;
  SamplingSettings settings_;
  std::shared_ptr<checkin::State> state_;
};

// Three ticks are queued but one message is logged, so the loop did not ask again.
TEST_F(GetSamplesTest, AnUnsupportedActivityReadEndsAtOnce) {
  settings_.query = [](dbcontrol::DB&) -> rt::Result<std::string> {
    return ErrVersionNotSupported();
  };
  RunWith(3);
  EXPECT_EQ(log_->Count("GetSamples unable to build samples query: database version not supported"),
            1);
  EXPECT_EQ(state_->Get(), "Error");
}

TEST_F(GetSamplesTest, AFailingStatementIsTriedAgainNextTick) {
  Run("SELECT * FROM no_such_view", 2);
  EXPECT_EQ(log_->Count("GetSamples PS query failed:"), 2);
  EXPECT_EQ(state_->Get(), "Error");
}

// Two of the three rows have a NULL database, which readSample rejects. Two ticks make four bad
// rows but two log lines, and the good row still gets through.
TEST_F(GetSamplesTest, UnreadableRowsAreSkippedAndLoggedOncePerTick) {
  Run("SELECT NULL::text, 'u', 1::float8, 0::float8, 'select 1', 'active' "
      "UNION ALL SELECT NULL::text, 'u', 1::float8, 0::float8, 'select 2', 'active' "
      "UNION ALL SELECT 'd', 'u', 1700000000::float8, 0::float8, 'select 3', 'active'",
      2);
  EXPECT_EQ(log_->Count("GetSamples PS scan failed:"), 2);
  EXPECT_EQ(state_->Get(), "Error");  // CondOk(false)
  auto s = samples_.TryRecv();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*(*s.value)->Text, "select 3");
}

TEST_F(GetSamplesTest, AFullChannelDropsTheSampleWithoutWaiting) {
  // The single slot is filled in advance, so the offer finds no room. A blocking send would hang
  // here, as nothing receives until GetSamples returns. The drop leaves the state OK.
  samples_ = metricagent::QuerySampleChan(1);
  samples_.Send(std::make_shared<api_client::QuerySample>());
  Run("SELECT 'd', 'u', 1700000000::float8, 0::float8, 'select 42', 'active'", 1);
  EXPECT_EQ(log_->Count("unable to send sample for"), 1);
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(GetSamplesTest, RunningStatementsBecomeSamples) {
  testbed::PgCluster& pg = testutil::Pg();
  // A TCP session that reads its own client port, then sleeps.
  int64_t port = 0;
  // The thread writes port when the row arrives, after the sleep; the main thread reads it after
  // join.
  std::thread session([&] {
    dbcontrol::DB other = OpenDB();
    std::string slept;
    (void)other.QueryRow("select inet_client_port() as aa, pg_sleep(3)").Scan(port, slept);
  });
  // The read sees sessions whose state changed within the last second.
  std::this_thread::sleep_for(300ms);
  settings_.query = nullptr;  // the server's own activity read
  // The session is now about 300 ms into pg_sleep(3), still active and inside the one-second
  // window. A much longer wait before this call would let it fall out.
  RunWith(1);
  session.join();
  const std::string port_text = std::to_string(port);
  std::shared_ptr<api_client::QuerySample> found;
  for (auto s = samples_.TryRecv(); s.ok(); s = samples_.TryRecv()) {
    const auto& q = *s.value;
    if (q->Text && q->Text->find("inet_client_port") != std::string::npos) found = q;
    // The agent's own statement is never sampled.
    EXPECT_FALSE(q->Text && q->Text->find("qxopts") != std::string::npos) << *q->Text;
  }
  ASSERT_TRUE(found) << "no sample of the session";
  EXPECT_EQ(found->Database, "postgres");
  EXPECT_EQ(found->User, pg.superuser());
  EXPECT_EQ(found->Host, 17u);
  EXPECT_EQ(found->Origin.rfind("127.0.0.1:", 0), 0u) << found->Origin;
  EXPECT_EQ(found->Origin, "127.0.0.1:" + port_text);
  // Near zero despite the three-second sleep: the duration ends at the last state change, not at
  // the time of reading.
  EXPECT_LT(found->Latency, 0.1);
  EXPECT_FALSE(found->Truncated);
  EXPECT_TRUE(found->TextEmptyReason.empty());
  std::string copy = *found->Text;
  digest::DigestResult d = pgsql::Digest(copy);
  EXPECT_EQ(found->Query, ident::IDFromBytes(std::span<const uint8_t>(
                              reinterpret_cast<const uint8_t*>(d.digest.data()), d.digest.size())));
}

}  // namespace
}  // namespace qx::statements
