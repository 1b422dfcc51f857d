/*
 * Checks the option value classes and the option set built on them, including exact error texts.
 * Scalar kinds go through Read, which folds success and failure into one string, so that a table
 * row can expect either. Other tests keep their objects, because they check what is left after a
 * failed Set or a series of calls. The command-line test builds a new FlagSet for each row, so
 * nothing carries over between rows.
 */
#include "config/value.h"

#include <string>
#include <vector>

#include "config/flagset.h"
#include "config/types.h"
#include "gtest/gtest.h"
#include "rt/panic.h"

namespace qx::config {
namespace {

using namespace std::chrono_literals;

// Reads `text` into a fresh value of kind T; gives its text form or the error.
template <typename T>
std::string Read(std::string_view text, T initial = T()) {
  // The value owns a copy of `initial`, so a test can choose the content that Set has to replace.
  PlainValue<T> v(initial);
  rt::Error err = v.Set(text);
  return err ? "error: " + err.message() : v.String();
}

// The limit rows depend on the sign: 9223372036854775808 is 2^63, out of range when positive but
// the lowest value with a minus. A leading 0 means octal, so "010" is 8 and "08" fails. "1e6"
// fails too, since integers take no exponent.
TEST(PlainValueTest, IntegersInEveryBaseWithParserErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"42", "42"},
      {"-42", "-42"},
      {"+7", "7"},
      {"0x1F", "31"},
      {"0X1f", "31"},
      {"010", "8"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808",
       "error: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"", "error: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"x", "error: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"1e6", "error: strconv.ParseInt: parsing \"1e6\": invalid syntax"},
      {"08", "error: strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", "error: strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {" 1", "error: strconv.ParseInt: parsing \" 1\": invalid syntax"},
  };
  // The input is added to the failure message because all rows share this assertion.
  for (const Case& c : cases) EXPECT_EQ(Read<int64_t>(c.in), c.want) << c.in;
}

TEST(PlainValueTest, UnsignedTakesNoSign) {
  EXPECT_EQ(Read<uint64_t>("18446744073709551615"), "18446744073709551615");
  // This is 2^64, one more than the largest value, which the line above accepts.
  EXPECT_EQ(Read<uint64_t>("18446744073709551616"),
            "error: strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  // A sign fails as syntax and not as range, because ParseUint strips none and the digit loop
  // finds no digit in it.
  EXPECT_EQ(Read<uint64_t>("-1"), "error: strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(Read<uint64_t>("+1"), "error: strconv.ParseUint: parsing \"+1\": invalid syntax");
}

TEST(PlainValueTest, FloatsDurationsBooleans) {
  EXPECT_EQ(Read<double>("360"), "360");
  // The text form is made from the number, not kept from the input, so 1e6 comes back as 1e+06.
  EXPECT_EQ(Read<double>("1e6"), "1e+06");
  EXPECT_EQ(Read<double>("-0.5"), "-0.5");
  EXPECT_EQ(Read<double>(".5"), "0.5");
  // A hexadecimal mantissa with a binary exponent: 1 * 2^-2 = 0.25.
  EXPECT_EQ(Read<double>("0x1p-2"), "0.25");
  // Infinity is accepted when spelled out, while 1e400 below only overflows to it and is refused.
  EXPECT_EQ(Read<double>("Inf"), "+Inf");
  EXPECT_EQ(Read<double>("1e400"),
            "error: strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(Read<double>("1.2.3"), "error: strconv.ParseFloat: parsing \"1.2.3\": invalid syntax");
  EXPECT_EQ(Read<double>("e5"), "error: strconv.ParseFloat: parsing \"e5\": invalid syntax");

  EXPECT_EQ(Read<rt::Duration>("300s"), "5m0s");
  // Zero may stand without a unit; the 5 below may not.
  EXPECT_EQ(Read<rt::Duration>("0"), "0s");
  EXPECT_EQ(Read<rt::Duration>("5"), "error: time: missing unit in duration \"5\"");

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(Read<bool>(t), "true");
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // Starts from true, since a fresh bool is already false and would hide a Set that did nothing.
    EXPECT_EQ(Read<bool>(f, true), "false");
  }
  EXPECT_EQ(Read<bool>("yes"), "error: strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(PlainValueTest, FailedSetKeepsTheValue) {
  int64_t n = 17;
  PlainValue<int64_t> v(&n);
  // An error tests as true, so this expects Set to fail.
  EXPECT_TRUE(v.Set("x"));
  EXPECT_EQ(n, 17);
  auto clone = v.Clone();
  // Set on the clone must succeed, or the two checks below would prove nothing about independence.
  ASSERT_FALSE(clone->Set("5"));
  EXPECT_EQ(n, 17) << "a clone is independent of the bound variable";
  EXPECT_EQ(clone->String(), "5");
}

TEST(TypesTest, StringChooseIsExactAndKeepsChoiceOnError) {
  StringChoose c = NewStringChoose("auto", {"false", "true"});
  EXPECT_EQ(c.String(), "auto");
  // Differs from an allowed text only in case, and the choice must still be "auto" afterwards.
  EXPECT_EQ(c.Set("True").message(), "value not allowed");
  EXPECT_EQ(c.String(), "auto");
  EXPECT_FALSE(c.Set("false"));
  EXPECT_EQ(c.String(), "false");
  // The default can be chosen again after a change, because NewStringChoose lists it among the
  // options.
  EXPECT_FALSE(c.Set("auto"));
}

TEST(TypesTest, StringSlicePieces) {
  StringSlice s{{"x", "y"}};
  EXPECT_EQ(s.String(), "x,y");
  ASSERT_FALSE(s.Set("a,,b"));
  EXPECT_EQ(s.items, (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(s.Set("a, b"));
  // The blank belongs to the second piece. That is why the joined text further down reads "a, b"
  // although joining adds only a comma.
  EXPECT_EQ(s.items, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(s.Set(",").message(), "empty list");
  EXPECT_EQ(s.Set("").message(), "empty list");
  EXPECT_EQ(s.String(), "a, b");
  // Set cannot produce an empty list, but a default-constructed one has no items and gives empty
  // text.
  EXPECT_EQ(StringSlice{}.String(), "");
}

// "rest", "--" and "-" each end the options, so the "-n=2" after them is not read and n stays 1. A
// boolean takes a value only through "=", which is why "-b" can be followed directly by "-n=1".
TEST(FlagSetTest, CommandLineSyntaxAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the error, or "n=.. s=.. b=.." after success
  } cases[] = {
      {{"-n", "5"}, "n=5 s=def b=false"},
      {{"--n=6", "-s", "x"}, "n=6 s=x b=false"},
      {{"-b", "-n=1"}, "n=1 s=def b=true"},
      {{"-b=false"}, "n=0 s=def b=false"},
      {{"-b", "false", "-n=3"}, "n=0 s=def b=true"},  // "false" is the first non-option
      {{"-s="}, "n=0 s= b=false"},
      {{"-n=1", "rest", "-n=2"}, "n=1 s=def b=false"},
      {{"-n=1", "--", "-n=2"}, "n=1 s=def b=false"},
      {{"-n=1", "-", "-n=2"}, "n=1 s=def b=false"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-help"}, "flag provided but not defined: -help"},
      {{"-n=x"},
       "invalid value \"x\" for flag -n: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"-b=maybe"},
       "invalid boolean value \"maybe\" for -b: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"---n=1"}, "bad flag syntax: ---n=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    FlagSet fs("t");
    // Neither `n` nor `b` is initialized here; rows that leave an option out rely on the
    // registration calls to store the defaults.
    int64_t n;
    std::string s;
    bool b;
    fs.Int64Var(&n, "n", 0, "");
    fs.StringVar(&s, "s", "def", "");
    fs.BoolVar(&b, "b", false, "");
    rt::Error err = fs.Parse(c.args);
    // Printing all three variables lets a row also catch an option that changes the wrong one.
    std::string got = err ? err.message() : rt::Sprintf("n=%d s=%s b=%v", n, s, b);
    EXPECT_EQ(got, c.want) << c.args[0];
  }
}

TEST(FlagSetTest, SetCountsAndRedefinitionPanics) {
  FlagSet fs("prog");
  std::string* s = fs.String("name", "d", "usage");
  EXPECT_FALSE(fs.IsSet("name"));
  // An unknown name is an ordinary error here, unlike the redefinition below, which panics.
  EXPECT_EQ(fs.Set("other", "x").message(), "no such flag -other");
  ASSERT_FALSE(fs.Set("name", "v"));
  // The pointer returned at registration sees the later Set.
  EXPECT_EQ(*s, "v");
  EXPECT_TRUE(fs.IsSet("name"));
  // The recorded default stays "d" although the value is now "v".
  EXPECT_EQ(fs.Lookup("name")->def_value, "d");
  try {
    // The second definition has another type; the name alone is enough for the panic.
    fs.Bool("name", false, "");
    // Reached only if nothing was thrown; it records the failure and leaves the test.
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.value(), "prog flag redefined: name");
  }
}

}  // namespace
}  // namespace qx::config
