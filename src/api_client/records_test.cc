/*
 * Fixes the wire form of the records by comparing whole JSON strings, so a renamed key, a changed
 * order or a different omission rule fails here. Two records, Event and QuerySample, are also read
 * back, to show that the same field listing works in both directions. Records are built empty or
 * nearly so first, and then filled, which separates the keys that are sent regardless from those
 * that appear only with a value.
 */
#include "api_client/records.h"

#include <gtest/gtest.h>

#include <limits>

namespace qx::api_client {
namespace {

// A failed Marshal is recorded as a test failure and gives "", so the test goes on to its
// remaining checks.
std::string M(const auto& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(RecordsTest, EventKeysOrderAndOmissions) {
  Event e;
  e.Start = 1700000000;
  e.UUID = "u";
  e.Host = 42;
  e.Type = "Agent Startup";
  e.Group = "system";
  e.Duration = 1.5;
  e.Level = "info";
  // The largest 64-bit value shows that the digest loses no digits on the way out or back.
  e.Digest = std::numeric_limits<uint64_t>::max();
  // The category, action, alert, internal and resolved keys must be missing, while the empty
  // metric and the zero score stay.
  EXPECT_EQ(M(e),
            R"({"start":1700000000,"uuid":"u","host":42,"type":"Agent Startup","group":"system",)"
            R"("metric":"","duration":1.5,"level":"info","score":0,)"
            R"("digest":"18446744073709551615","message":"","meta":""})");
  e.Category = "c";
  e.Action = "a";
  e.Alert = 3;
  e.Internal = true;
  e.Resolved = true;
  std::string full = M(e);
  // Checks the neighbors as well, since the category has to appear between type and group and not
  // at the end.
  EXPECT_NE(full.find(R"("type":"Agent Startup","category":"c","group")"), std::string::npos);
  EXPECT_NE(full.find(R"("meta":"","action":"a","alert":3,"internal":true,"resolved":true})"),
            std::string::npos);

  Event back;
  ASSERT_FALSE(Unmarshal(full, &back));
  EXPECT_EQ(back.Digest, e.Digest);
  EXPECT_EQ(back.Start, e.Start);
  EXPECT_TRUE(back.Resolved);
}

TEST(RecordsTest, QuerySampleTextPlanAndRules) {
  QuerySample s;
  s.Query = 1;
  s.Host = 2;
  s.Ts = 3;
  s.Latency = 0.25;
  // An unset text and unset rules are null, but an unset plan has no key at all.
  EXPECT_EQ(M(s),
            R"({"query":"1","db":"","user":"","origin":"","applicationName":"","host":2,"ts":3,)"
            R"("latency":0.25,"text":null,"truncated":false,"FailedRules":null})");
  s.Text = "select 1";
  s.Plan = R"({"Plan":{}})";
  s.SampleError = "boom";
  s.SampleWarnings = 2;
  s.ExplainError = ExplainError{1, "E1", "no"};
  s.ConnectionId = "c1";
  // Set just to prove that it appears neither in the output below nor in the sample read back.
  s.Internal["x"] = "never";
  s.TextEmptyReason = "text-empty";
  EXPECT_EQ(M(s),
            R"({"query":"1","db":"","user":"","origin":"","applicationName":"","host":2,"ts":3,)"
            R"("latency":0.25,"text":"c2VsZWN0IDE=","truncated":false,"sampleerror":"boom",)"
            R"("samplewarnings":2,"plan":"{\"Plan\":{}}","FailedRules":null,)"
            R"("explainError":{"code":1,"codeStr":"E1","message":"no"},"connectionId":"c1",)"
            R"("textEmptyReason":"text-empty"})");
  QuerySample back;
  ASSERT_FALSE(Unmarshal(M(s), &back));
  EXPECT_EQ(back.Text, s.Text);
  EXPECT_EQ(back.Plan, s.Plan);
  ASSERT_TRUE(back.ExplainError.has_value());
  EXPECT_EQ(back.ExplainError->CodeStr, "E1");
  EXPECT_TRUE(back.Internal.empty());
}

TEST(RecordsTest, OtherRecords) {
  AgentStatus st;
  st.Pid = 9;
  st.Tasks.push_back({"t", "OK", "", 5});
  EXPECT_EQ(M(st), R"({"pid":9,"version":"","started":0,"sha":"","ts":0,)"
                   R"("tasks":[{"name":"t","status":"OK","event":"","ts":5}]})");
  // Clearing the list turns the array into null, not [].
  st.Tasks.clear();
  EXPECT_EQ(M(st), R"({"pid":9,"version":"","started":0,"sha":"","ts":0,"tasks":null})");

  AgentFeature f;
  f.Name = "n";
  EXPECT_EQ(M(f), R"({"name":"n","description":"","state":"","severity":"","extra":"","ts":0})");
  f.Attributes["k"] = "v";
  EXPECT_NE(M(f).find(R"("extra":"","attributes":{"k":"v"},"ts":0)"), std::string::npos);

  ConfigData cd;
  cd.Elems["a"] = {"1", "", false};
  // Together with the element above, this covers both sides of the omit flags: the first has
  // neither source nor sensitive, the second has both.
  cd.Elems["b"] = {"2", "cli", true};
  EXPECT_EQ(M(cd),
            R"({"Elems":{"a":{"value":"1"},"b":{"value":"2","source":"cli","sensitive":true}}})");

  // Filled by position, so this line also depends on the order of the members.
  Query q{std::numeric_limits<uint64_t>::max(), 0, "", "select ?"};
  EXPECT_EQ(M(q), R"({"id":"18446744073709551615","created":0,"type":"","digest":"select ?"})");

  TagsPayload tp;
  tp.Additions.push_back({"k", "v"});
  EXPECT_EQ(M(tp), R"({"additions":[{"key":"k","value":"v"}],"removals":null})");
  EXPECT_EQ(M(RuleResult{"r", ""}), R"({"id":"r"})");
}

}  // namespace
}  // namespace qx::api_client
