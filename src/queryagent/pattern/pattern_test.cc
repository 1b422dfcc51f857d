/*
 * Checks the sampling rule on pairs of patterns, the errors for patterns that do not compile, and
 * the step from a refused text to a DROP bit.
 */
#include "queryagent/pattern/pattern.h"

#include <gtest/gtest.h>

#include "queryagent/filter/record.h"

namespace qx::pattern {
namespace {

TEST(PatternFilter, CanSample) {
  struct {
    const char* whitelist;
    const char* blacklist;
    const char* text;
    bool want;
  } cases[] = {
      {"", "", "select 1", true},
      {"", "pg_catalog", "select * from pg_catalog.pg_class", false},
      {"", "pg_catalog", "select 1", true},
      {"^select", "", "select 1", true},
      {"^select", "", "update t set a = 1", false},
      {"users", "", "select * from users", true},                  // anywhere in the text
      {"users", "password", "select password from users", false},  // both match: dropped
      {"(?i)SELECT", "", "select 1", true},
  };
  // Each row compiles a filter of its own; an empty string in a row means that pattern is not set.
  for (const auto& c : cases) {
    auto f = New(c.whitelist, c.blacklist);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f.value().CanSample(c.text), c.want)
        << c.whitelist << " / " << c.blacklist << " / " << c.text;
  }
  // A default filter holds two null pointers, just as New gives for two empty texts.
  EXPECT_TRUE(PatternFilter().CanSample("anything"));
}

TEST(PatternFilter, CompileErrors) {
  // The whitelist is compiled first.
  auto f = New("(", "[");
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().message().starts_with("Invalid whitelist pattern: "))
      << f.error().message();
  // A valid whitelist lets New go on to the blacklist, where the same "[" now fails.
  f = New("ok", "[");
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().message().starts_with("Invalid blacklist pattern: "))
      << f.error().message();
  // A longer message than the prefix shows that RE2's own explanation follows it.
  EXPECT_GT(f.error().message().size(), std::string_view("Invalid blacklist pattern: ").size());
}

TEST(PatternFilter, CheckDropsTextsThatMayNotBeSampled) {
  PatternFilter f = New("", "secret").value();
  PatternFilter copy = f;  // shares the expressions
  filter::Record e;
  e.text = "select secret";
  // DROP is added to the bits handed in; SAMPLE stays set.
  EXPECT_EQ(copy.Check({}, e, filter::kSample), filter::kSample | filter::kDrop);
  e.text = "select 1";
  EXPECT_EQ(copy.Check({}, e, filter::kSample), filter::kSample);
}

}  // namespace
}  // namespace qx::pattern
