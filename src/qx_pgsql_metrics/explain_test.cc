/*
 * Tests the EXPLAIN stage from its pure parts up to a live server. Scrubbing, plan analysis and
 * the verdict on which texts may be explained are fed literal input, while the ExplainDBTest cases
 * send statements to a PostgreSQL database named shop. Those cases share the database but not the
 * failure memory: the fixture gives every test a fresh one with a clock the test moves by hand.
 * Query ids differ between calls unless a test means to meet a remembered failure.
 */
#include "qx_pgsql_metrics/explain.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "qx_pgsql_metrics/collector_test_util.h"
#include "qx_pgsql_metrics/samples.h"

namespace qx::main {
namespace {

using ojson = nlohmann::ordered_json;
using testutil::Psql;

// The input mixes text, numbers, booleans, null, arrays and a nested plan, so that every kind of
// value passes through the scrubber, which edits the document in place.
TEST(RemovePII, ScrubsWhatMayHoldUserData) {
  ojson plan = ojson::parse(R"J([{"Plan": {
      "Node Type": "Index Scan", "Startup Cost": 0.29, "Index Cond": "(id = 5)",
      "Filter": "(note = 'x'::text)", "Parallel Aware": false, "Schema": "public",
      "Output": ["id", "note"], "Sort Key": ["note"], "Alias": "items", "Plan Rows": 1,
      "Plans": [{"Node Type": "Seq Scan", "Relation Name": "t", "Hash Cond": ["a"], "X": null}]}}])J");
  removePII(plan);
  const ojson& node = plan[0]["Plan"];
  EXPECT_EQ(node["Node Type"], "Index Scan");
  EXPECT_EQ(node["Startup Cost"], 0.29);
  EXPECT_EQ(node["Alias"], "items");
  EXPECT_EQ(node["Plan Rows"], 1);
  // The type of a value is not kept: the boolean of Parallel Aware and the whole array of Output
  // both become the one replacement text.
  for (const char* k : {"Index Cond", "Filter", "Parallel Aware", "Schema", "Output"}) {
    EXPECT_EQ(node[k], kRemovedText) << k;
  }
  // A known key's array is scrubbed element by element.
  EXPECT_EQ(node["Sort Key"], ojson::array({kRemovedText}));
  const ojson& sub = node["Plans"][0];
  EXPECT_EQ(sub["Relation Name"], "t");
  // Unlike Sort Key above, this array is replaced as a whole, because its key is itself a
  // sensitive one.
  EXPECT_EQ(sub["Hash Cond"], kRemovedText);
  EXPECT_EQ(sub["X"], kRemovedText);
  // Member order is the server's.
  EXPECT_EQ(node.begin().key(), "Node Type");
}

// The scan sits two levels down, under Hash Join and then Hash, so looking at the top node or its
// direct children would miss it.
TEST(AnalyzePlan, FindsSequentialScansAnywhereInTheTree) {
  ojson join = ojson::parse(R"J([{"Plan": {"Node Type": "Hash Join", "Plans": [
      {"Node Type": "Index Scan"}, {"Node Type": "Hash", "Plans": [{"Node Type": "Seq Scan"}]}]}}])J");
  planInsights yes{analyzePlan(join)};
  ASSERT_TRUE(yes.seqScan);
  auto m = yes.getMetrics(0xab);
  ASSERT_EQ(m.size(), 2u);
  // The id is written as 16 hex digits with leading zeros.
  EXPECT_EQ(m[0].Name, "host.queries.q.00000000000000ab.no_index.tput");
  EXPECT_EQ(m[0].Type, telemetry::kGauge);
  EXPECT_EQ(m[1].Name, "host.totals.queries.no_index.tput");
  EXPECT_EQ(m[1].Type, telemetry::kCount);
  EXPECT_EQ(m[1].Value, 1);

  // "Index Only Scan" must not count as sequential, and the elements 5 and {"Plan": "x"} must be
  // passed over without an exception.
  ojson only = ojson::parse(R"J([{"Plan": {"Node Type": "Index Only Scan"}}, 5, {"Plan": "x"}])J");
  planInsights no{analyzePlan(only)};
  EXPECT_FALSE(no.seqScan);
  EXPECT_TRUE(no.getMetrics(1).empty());
}

// The first case is a plain select much like the last one and is refused for its id 0. The others
// are refused for a parameter, a second statement, or a kind of statement that is not explained.
TEST(CanExplain, OnlySingleDataStatementsWithoutParameters) {
  auto v = NewExplainVerdicts(100);
  ASSERT_TRUE(v.ok());
  struct Case {
    const char* text;
    uint64_t id;
    bool want;
  } cases[] = {
      {"SELECT * FROM t WHERE id = 1", 0, false},
      {"SELECT * FROM t WHERE id = $1", 2, false},
      {"select 1; select 2", 3, false},
      {"SHOW work_mem", 4, false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", 5, true},
      {"UPDATE t SET a = 1 WHERE id = 2", 6, true},
      {"CREATE TABLE z (a int)", 7, false},
      {"SELECT * FROM items WHERE note = 'x'", 8, true},
  };
  for (const Case& c : cases) EXPECT_EQ(canExplain(*v, c.text, c.id), c.want) << c.text;
  // A verdict sticks to its id while the sets remember it.
  EXPECT_TRUE(canExplain(*v, "SHOW work_mem", 5));
  // Id 4 was refused for SHOW in the loop, so even a plain select stays refused under it; id 5 was
  // accepted for WITH, so SHOW passes there.
  EXPECT_FALSE(canExplain(*v, "SELECT 1", 4));
  // A size the sketch refuses comes back as an error from the constructor function, before any
  // verdict is asked for.
  EXPECT_EQ(NewExplainVerdicts(1048589).error().message(), "NewSketch unsupported size");
}

// A database of 10,000 items, made once.
class ExplainDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::FreshDatabase("shop");
    // plan_time_write is declared IMMUTABLE, so the planner evaluates a call with constant
    // arguments while planning. That makes a mere EXPLAIN attempt the insert in write_row.
    Psql(
        "CREATE TABLE items(id int PRIMARY KEY, note text);"
        "INSERT INTO items SELECT g, 'n' || g FROM generate_series(1, 10000) g; ANALYZE items;"
        "CREATE TABLE written(a int);"
        "CREATE FUNCTION write_row(i int) RETURNS int VOLATILE LANGUAGE sql AS "
        "'INSERT INTO written VALUES (i) RETURNING a';"
        "CREATE FUNCTION plan_time_write(i int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
        "'BEGIN RETURN write_row(i); END';",
        "shop");
  }
  // The clock reads now_ through this at every call, so a test moves time just by assigning now_.
  ExplainDBTest() {
    memory_.now = [this] { return now_; };
  }
  // Passes memory_ explicitly; the default argument is the process-wide memory, which would carry
  // failures from one test to the next.
  ExplainResult Explain(uint64_t id, const std::string& text, bool scrub = false) {
    return explainQuery(db_, id, text, "shop", scrub, memory_);
  }

  dbcontrol::DB db_ = testutil::OpenDB("shop");
  ts::Ts now_ = 1700000000;
  // Sets only the failure sketch: succeeded stays false, so every test begins as a process whose
  // EXPLAINs have not yet worked.
  ExplainMemory memory_{std::move(lastseen32p::NewSketch(2000)).value()};
};

TEST_F(ExplainDBTest, PlansTheSampleAndFindsTheSequentialScan) {
  ExplainResult r = Explain(1, "SELECT * FROM items WHERE note = 'x'");
  ASSERT_FALSE(r.err) << r.err.message();
  // An ordered_json keeps the members as written, so the key list below checks their order as
  // well.
  ojson rec = ojson::parse(r.plan);
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Explain", "ExplainType", "ExplainWarnings"}));
  EXPECT_EQ(rec["ExplainType"], "pgsql/json/1");
  EXPECT_EQ(rec["ExplainWarnings"], ojson::array());
  const ojson& plan = rec["Explain"][0]["Plan"];
  EXPECT_EQ(plan["Node Type"], "Seq Scan");
  EXPECT_EQ(plan["Filter"], "(items.note = 'x'::text)");
  EXPECT_TRUE(r.insights.seqScan);

  ExplainResult idx = Explain(2, "SELECT * FROM items WHERE id = 5");
  ASSERT_FALSE(idx.err) << idx.err.message();
  EXPECT_EQ(ojson::parse(idx.plan)["Explain"][0]["Plan"]["Node Type"], "Index Scan");
  EXPECT_FALSE(idx.insights.seqScan);

  // Scrubbed: the literal is gone, the shape stays.
  ExplainResult s = Explain(3, "SELECT * FROM items WHERE note = 'secret'", true);
  ASSERT_FALSE(s.err) << s.err.message();
  EXPECT_EQ(s.plan.find("secret"), std::string::npos) << s.plan;
  EXPECT_EQ(ojson::parse(s.plan)["Explain"][0]["Plan"]["Relation Name"], "items");
}

TEST_F(ExplainDBTest, AMalformedFirstSampleDoesNotSwitchExplainOff) {
  // With succeeded still false, this syntax error could also mean a server that cannot EXPLAIN.
  // The trivial EXPLAIN settles it, and the error stays with the sample as 42601.
  ExplainResult first = Explain(10, "SELECT FROM WHERE");
  EXPECT_FALSE(first.err.Is(ErrExplainUnsupported())) << first.err.message();
  ASSERT_TRUE(first.explain_error);
  EXPECT_EQ(first.explain_error->CodeStr, "42601");
  EXPECT_TRUE(memory_.succeeded);  // the server explained the trivial probe
  // A new id, so the remembered failure of id 10 does not apply.
  ExplainResult later = Explain(11, "SELECT * FROM items WHERE id = 1");
  EXPECT_FALSE(later.err) << later.err.message();
}

TEST_F(ExplainDBTest, ServerErrorsCarryTheirCodeAndNothingRuns) {
  // One success first, so that no later error can be taken for a server without EXPLAIN support.
  ASSERT_FALSE(Explain(20, "SELECT 1").err);
  ExplainResult bad = Explain(21, "SELECT * FROM items WHERE id = 'abc'");
  ASSERT_TRUE(bad.explain_error);
  // An SQLSTATE may contain letters, as 22P02 does, so it travels as text in front of the message
  // while the numeric code stays 0.
  EXPECT_EQ(bad.explain_error->Code, 0);
  EXPECT_EQ(bad.explain_error->Message, "22P02 - invalid input syntax for type integer: \"abc\"");
  ExplainResult scrubbed = Explain(22, "SELECT * FROM items WHERE id = 'xyz'", true);
  ASSERT_TRUE(scrubbed.explain_error);
  // The server quotes the bad literal in its message, so scrubbing replaces the message and keeps
  // only the code.
  EXPECT_EQ(scrubbed.explain_error->Message, "22P02 - <removed due to potentially sensitive data>");

  // Planning folds an immutable call: the write it makes is refused.
  ExplainResult write = Explain(23, "SELECT plan_time_write(1)");
  ASSERT_TRUE(write.explain_error) << write.err.message();
  EXPECT_EQ(write.explain_error->CodeStr, "25006");
  EXPECT_EQ(write.explain_error->Message,
            "25006 - cannot execute INSERT in a read-only transaction");
  // Position 0 means the output begins with the digit 0: the table is still empty.
  EXPECT_EQ(Psql("SELECT count(*) FROM written", "shop").find("0"), 0u);

  // Several statements are never run.
  ExplainResult two = Explain(24, "SELECT 1; DELETE FROM items");
  // The extended protocol refuses a text with two commands as a syntax error, before either of
  // them runs.
  ASSERT_TRUE(two.explain_error) << two.err.message();
  EXPECT_EQ(two.explain_error->CodeStr, "42601");
  EXPECT_NE(Psql("SELECT count(*) FROM items", "shop").find("10000"), std::string::npos);
}

TEST_F(ExplainDBTest, AFailedPairStaysOutForAnHour) {
  ASSERT_FALSE(Explain(30, "SELECT 1").err);
  EXPECT_TRUE(Explain(31, "SELECT * FROM missing").explain_error);
  // At 3599 s the failure is still less than an hour old, so the pair is turned away without
  // asking the server.
  now_ = now_ + 3599;
  EXPECT_TRUE(Explain(31, "SELECT * FROM missing").err.Is(ErrExplainBlacklisted()));
  EXPECT_FALSE(Explain(32, "SELECT * FROM items").err);  // another query of the database
  // Now exactly 3600 s have passed, which is no longer less than an hour. The refusal at 3599 s
  // must not have renewed the failure, or the pair would still be out.
  now_ = now_ + 1;
  ExplainResult again = Explain(31, "SELECT * FROM missing");
  EXPECT_FALSE(again.err.Is(ErrExplainBlacklisted()));
  EXPECT_EQ(again.explain_error->CodeStr, "42P01");
}

}  // namespace
}  // namespace qx::main
