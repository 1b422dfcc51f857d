/*
 * Runs ParseBindings over a table of valid and invalid texts and checks that the namespace
 * functions can be called without effect.
 */
#include "sys/ps/ps.h"

#include "gtest/gtest.h"

namespace qx::ps {
namespace {

TEST(ParseBindings, NormalisesAndKeepsOrder) {
  // The valid rows expect a bare 0 to become "[::]", an IPv4-mapped address to become plain IPv4,
  // and duplicates to stay. The invalid ones include a trailing comma and one bad address after a
  // good one.
  struct Case {
    const char* text;
    std::optional<std::string> binds;  // nullopt: invalid
    std::string ns;
  } cases[] = {
      {"127.0.0.1:5432,[::1]:5432", "127.0.0.1:5432,[::1]:5432", ""},
      {"::1:5432,::ffff:10.0.0.1:6432", "[::1]:5432,10.0.0.1:6432", ""},
      {"0:5432,0.0.0.0:5432,0.0.0.0:5432", "[::]:5432,0.0.0.0:5432,0.0.0.0:5432", ""},
      {"db@(127.0.0.1:5432)", "127.0.0.1:5432", "db"},
      {"localhost:5432", std::nullopt, ""},
      {"127.0.0.1:5432,", std::nullopt, ""},
      {"127.0.0.1:5432,localhost:1", std::nullopt, ""},
      {"10.0.0.1:65536", std::nullopt, ""},
      {"db@127.0.0.1:5432", std::nullopt, ""},
      {"@(127.0.0.1:5432)", std::nullopt, ""},
      {"db@()", std::nullopt, ""},
      {"db@(127.0.0.1:5432)@(x)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Bindings> b = ParseBindings(c.text);
    ASSERT_EQ(b.has_value(), c.binds.has_value());
    if (!b) continue;
    EXPECT_EQ(b->GetBinds(), *c.binds);
    EXPECT_EQ(b->ns, c.ns);
  }
  EXPECT_EQ(Bindings{}.GetBinds(), "");
}

TEST(SetDefaultNetNamespace, DoesNothingHere) {
  auto restore = SetDefaultNetNamespace();
  // An empty std::function would throw when called below.
  ASSERT_TRUE(restore);
  restore();
}

}  // namespace
}  // namespace qx::ps
