/*
 * Checks the sampling rules by table, first the drop and text rules, then comment mode, and last
 * the answers of tryGetSample on a real channel. The tables run ApplySampleRules on samples built
 * by Sample and compare the text, the reason and the truncated flag left behind. The channel test
 * goes through the states a sender meets: nothing waiting, a dropped sample, a kept one and a
 * closed channel.
 */
#include "metricagent/samplelink_rules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

namespace qx::metricagent {
namespace {

using api_client::QuerySample;

// Truncated starts out true so that a rule which clears it can be told from one that leaves the
// sample alone. The default id 7 is not on the test whitelist, which holds 42.
QuerySample Sample(std::optional<std::string> text, std::string reason = "", uint64_t id = 7) {
  QuerySample s;
  s.Query = id;
  s.Text = std::move(text);
  s.Truncated = true;
  s.TextEmptyReason = std::move(reason);
  return s;
}

// A null pattern leaves comment_pattern unset, which keeps every comment.
SampleRules CommentRules(const char* pattern) {
  SampleRules r;
  r.comment_mode = true;
  if (pattern != nullptr) r.comment_pattern = std::make_shared<re2::RE2>(pattern);
  return r;
}

TEST(SampleRules, Table) {
  SampleRules plain;
  SampleRules off;
  off.disable_sampling = true;
  SampleRules listed;
  // The first pattern must match and the second must not: "SELECT secret" passes the first and is
  // refused by the second, while "UPDATE t" already fails the first.
  listed.filter = pattern::New("^SELECT", "secret").value();
  SampleRules no_text;
  no_text.disable_sampling_text = true;
  no_text.text_whitelisted = [](uint64_t id) { return id == 42; };
  SampleRules no_text_no_list;
  // text_whitelisted stays unset here, so even id 42 loses its text.
  no_text_no_list.disable_sampling_text = true;

  // `rules` is a reference, so the rule sets above must outlive the table.
  struct Case {
    const char* name;
    const SampleRules& rules;
    QuerySample in;
    bool kept;
    std::optional<std::string> text;  // expected when kept
    std::string reason;
    bool truncated;
  } cases[] = {
      {"plain text stays as it is", plain, Sample("SELECT 1", "r"), true, "SELECT 1", "r", true},
      {"sampling off drops", off, Sample("SELECT 1"), false, {}, "", false},
      {"blacklist match drops", listed, Sample("SELECT secret"), false, {}, "", false},
      {"whitelist mismatch drops", listed, Sample("UPDATE t"), false, {}, "", false},
      {"absent text misses a whitelist", listed, Sample(std::nullopt), false, {}, "", false},
      {"filter lets through", listed, Sample("SELECT 2"), true, "SELECT 2", "", true},
      {"texts off, listed id keeps text", no_text, Sample("SELECT 1", "", 42), true, "SELECT 1", "",
       true},
      {"texts off replaces reason", no_text, Sample("SELECT 1", "earlier"), true, std::nullopt,
       "text-disabled", false},
      {"texts off without a list", no_text_no_list, Sample("SELECT 1", "", 42), true, std::nullopt,
       "text-disabled", false},
      {"texts off comes before empty", no_text, Sample("/**/"), true, std::nullopt, "text-disabled",
       false},
      {"empty comment marker", plain, Sample("/**/"), true, std::nullopt, "text-empty", false},
      {"empty text", plain, Sample(""), true, std::nullopt, "text-empty", false},
      {"absent text", plain, Sample(std::nullopt), true, std::nullopt, "text-empty", false},
      {"producer's reason kept", plain, Sample("/**/", "truncated-by-peer"), true, std::nullopt,
       "truncated-by-peer", false},
      {"not just the marker", plain, Sample("/**/ "), true, "/**/ ", "", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuerySample s = c.in;
    ASSERT_EQ(ApplySampleRules(c.rules, &s), c.kept);
    // Rows for dropped samples fill in no expected text or reason, so only the return value is
    // checked for them.
    if (!c.kept) continue;
    // Compares optionals, so a removed text (nullopt) does not pass for an empty string.
    EXPECT_EQ(s.Text, c.text);
    EXPECT_EQ(s.TextEmptyReason, c.reason);
    EXPECT_EQ(s.Truncated, c.truncated);
  }
}

TEST(SampleRules, CommentMode) {
  struct Case {
    const char* pattern;  // null: every comment
    std::string text;
    std::optional<std::string> want;
    std::string reason;
  } cases[] = {
      {nullptr, "/* app=web */ SELECT 1", "/*  app=web */", ""},
      {nullptr, "SELECT /*a*/ 1 /*b */", "/* a b */", ""},
      {nullptr, "SELECT 1", std::nullopt, "comments-empty"},
      {"app=\\w+", "/* app=web */ SELECT 1", "/* app=web */", ""},
      {"app=\\w+ \\*/", "/* app=web */ SELECT 1", "/* app=web */", ""},
      {"/\\*\\s*app", "/* app=web */ SELECT 1", "/*  app */", ""},
      {"/\\*.*\\*/", "/* app=web */ SELECT 1", "/*  app=web */", ""},
      {"user=\\w+", "/* app=web */ SELECT 1", std::nullopt, "comments-mismatch"},
      {"z*", "/* app=web */ SELECT 1", std::nullopt, "comments-mismatch"},
      {"app", "SELECT 1", std::nullopt, "comments-empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " ~ " + (c.pattern ? c.pattern : "*"));
    SampleRules rules = CommentRules(c.pattern);
    QuerySample s = Sample(c.text);
    // Comment mode removes texts but does not drop the sample, even when nothing matches.
    ASSERT_TRUE(ApplySampleRules(rules, &s));
    EXPECT_EQ(s.Text, c.want);
    EXPECT_EQ(s.TextEmptyReason, c.reason);
    EXPECT_FALSE(s.Truncated);
  }
}

TEST(SampleRules, TryGetSampleAnswers) {
  SampleRules rules;
  // Refuses texts that match DROP, so the first sample sent below is dropped and the second is
  // kept.
  rules.filter = pattern::New("", "DROP").value();
  // Room for both samples, so the sends below finish although this same thread is the reader.
  QuerySampleChan ch(4);

  // An open channel with nothing waiting tells the caller to stop for now, not to exit.
  TryGetResult r = tryGetSample(ch, rules);
  EXPECT_EQ(r.sample, nullptr);
  EXPECT_TRUE(r.open);
  EXPECT_FALSE(r.more);

  ch.Send(std::make_shared<QuerySample>(Sample("DROP TABLE t")));
  ch.Send(std::make_shared<QuerySample>(Sample("/**/")));
  // Closed before either sample is read, to show that the close hides neither of them.
  ch.Close();
  r = tryGetSample(ch, rules);  // dropped: take the next
  EXPECT_EQ(r.sample, nullptr);
  EXPECT_TRUE(r.open);
  EXPECT_TRUE(r.more);
  r = tryGetSample(ch, rules);  // samples still waiting come before the close
  ASSERT_NE(r.sample, nullptr);
  EXPECT_EQ(r.sample->TextEmptyReason, "text-empty");
  EXPECT_TRUE(r.open);
  EXPECT_TRUE(r.more);
  // Only now that the channel is empty does the close show, as open and more both false.
  r = tryGetSample(ch, rules);
  EXPECT_EQ(r.sample, nullptr);
  EXPECT_FALSE(r.open);
  EXPECT_FALSE(r.more);
}

}  // namespace
}  // namespace qx::metricagent
