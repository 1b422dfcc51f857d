/*
 * Checks duration text in both directions with tables of input and expected result. The formatter
 * table covers each choice of unit and both ends of the 64-bit range. The parser has one table of
 * accepted input and one of rejected input with the exact error text.
 */
#include "rt/duration.h"

#include "gtest/gtest.h"

namespace qx::rt {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, TextForm) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {milliseconds(500), "500ms"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(1), "1m0s"},
      {seconds(330), "5m30s"},
      {hours(2) + minutes(45), "2h45m0s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// The accepted rows cover a bare zero, signs, a missing integer or fraction part, and 2^63 ns,
// which parses only with a minus sign.
TEST(Duration, Parse) {
  struct {
    const char* text;
    Duration want;
  } ok[] = {
      {"0", Duration(0)},
      {"5s", seconds(5)},
      {"1.5s", milliseconds(1500)},
      {"500ms", milliseconds(500)},
      {"5m30s", seconds(330)},
      {"-1.5h", -minutes(90)},
      {"+2h45m", minutes(165)},
      {"1us", microseconds(1)},
      {"1\xc2\xb5s", microseconds(1)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"100ns", nanoseconds(100)},
      // The extremes of the range, both ways of writing the smallest.
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.text);
    // Stops the test on failure, because reading *r from a Result that holds an error throws.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // The "\xff" row is split into two literals since the hex escape would otherwise take the
  // following 1 as another digit. Backslashes are doubled in the expected text because the message
  // itself spells such bytes out.
  struct {
    const char* text;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"x5s", "time: invalid duration \"x5s\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"1\xc2\xb5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"1\ts", "time: unknown unit \"\\x09s\" in duration \"1\\x09s\""},
      {"\xff"
       "1s",
       "time: invalid duration \"\\xff1s\""},
      {"1\"s", "time: unknown unit \"\\\"s\" in duration \"1\\\"s\""},
  };
  for (const auto& c : bad) {
    auto r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace qx::rt
