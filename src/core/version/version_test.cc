/*
 * Runs both parsers over tables of texts, with Parse folding a result into one string so that
 * accepted and refused inputs share a table. The other tests cover padding, ordering and the panic
 * from Must.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

#include "rt/panic.h"

namespace qx::version {
namespace {

// "ok:<normal form>" or "error:<message>".
template <typename F>
std::string Parse(F parse, std::string_view text) {
  rt::Result<Version> v = parse(text);
  return v.ok() ? "ok:" + v.value().String() : "error:" + v.error().message();
}

// "-0" is accepted because its value is zero. 10000 fails the range check, 99999999999 fails
// earlier while its digits are read, and the empty text has one part instead of three.
TEST(VersionTest, StrictParse) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"1.2.3", "ok:1.2.3"},
      {"01.002.3", "ok:1.2.3"},
      {"+1.2.3", "ok:1.2.3"},
      {"-0.0.9999", "ok:0.0.9999"},
      {"1.2", "error:invalid version string '1.2'"},
      {"1.2.3.4", "error:invalid version string '1.2.3.4'"},
      {"1.2.10000", "error:invalid version string '1.2.10000'"},
      {"1.2.-1", "error:invalid version string '1.2.-1'"},
      {"1..3", "error:invalid version string '1..3'"},
      {" 1.2.3", "error:invalid version string ' 1.2.3'"},
      {"1.2.99999999999", "error:invalid version string '1.2.99999999999'"},
      {"", "error:invalid version string ''"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(New, c.in), c.want) << c.in;
}

TEST(VersionTest, LenientParse) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"9.6.3 (Debian 9.6.3-1)", "ok:9.6.3"},
      {"10.4", "ok:10.4.0"},
      {"11beta2", "ok:11.0.0"},
      {"9.5.1.2", "ok:9.5.1"},
      {"15.4", "ok:15.4.0"},
      {"1.2.", "error:invalid version string '1.2.'"},
      {"x9.6", "error:invalid version string ''"},
      {"12345", "error:invalid version string '12345'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(NewGeneric, c.in), c.want) << c.in;
}

TEST(VersionTest, Ordering) {
  EXPECT_EQ(Must("1.2.3").Padded(), "0001.0002.0003");
  EXPECT_EQ(Version().Padded(), "0000.0000.0000");
  // As plain text "10" would sort before "9"; padded, 0010 sorts after 0009.
  EXPECT_EQ(Compare(Must("9.6.10"), Must("9.6.9")), 1);
  EXPECT_EQ(Compare(Must("10.0.0"), Must("9.99.99")), 1);
  EXPECT_EQ(Compare(Must("9.99.99"), Must("10.0.0")), -1);
  EXPECT_EQ(Compare(Version(), Must("0.0.0")), 0);
  EXPECT_TRUE(Must("9.6.0").LessThan(Must("10.0.0")));
  EXPECT_FALSE(Must("10.0.0").LessThan(Must("10.0.0")));
  EXPECT_TRUE(Must("13.1.0").GreaterThan(Must("13.0.99")));
}

TEST(VersionTest, MustPanicsWithTheError) {
  try {
    Must("1.2");
    // Reached only when Must returns normally; the panic has to carry the error message of New
    // unchanged.
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.value(), "invalid version string '1.2'");
  }
}

}  // namespace
}  // namespace qx::version
