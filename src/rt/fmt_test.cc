// Text forms must match what the agent's peers and users read byte for byte.
#include "rt/fmt.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include "gtest/gtest.h"
#include "rt/duration.h"

namespace qx::rt {
namespace {

// MakeFmtArg sends this type down its kCustom branch and fills both text and go_text, so %v and
// %#v give different texts. It holds no number, so %d must report a wrong verb, showing the type
// name and the String() text.
struct Named {
  std::string String() const { return "named!"; }
  std::string GoString() const { return "pkg.Named{}"; }
  // GoTypeNameOf takes this ahead of the demangled typeid name, so the expected strings don't
  // depend on the namespace the struct sits in.
  static constexpr std::string_view kGoTypeName = "pkg.Named";
};

// The values start at 1 and are explicit because a row below expects %d of kBlue to print 2.
enum class Color { kRed = 1, kBlue = 2 };
// Has to stay in the namespace of Color, or argument lookup from MakeFmtArg won't find it. The
// operand then carries both forms: the number for %d and this text for %v.
std::string String(Color c) { return c == Color::kRed ? "red" : "blue"; }

TEST(Sprintf, Verbs) {
  // Both sides are owned strings. The operands in each row are temporaries that a FmtArg merely
  // points to, so the finished text is all that may outlive the row.
  struct Case {
    std::string got, want;
  };
  // The sum of the two doubles is not the double nearest 0.3, so the shortest text that reads back
  // needs 17 digits: 0.30000000000000004.
  const double third = 0.1 + 0.2;
  // Padding counts the sign: %05d of -42 gives -0042, five characters with the zeros after the
  // minus. A precision of 0 prints the number 0 as nothing, so %3.0d leaves three blanks. 3.4f
  // must print as 3.4, which needs float_bits to be 32; the same value widened and printed as a
  // double would show more digits. The map rows list keys out of order to show that output follows
  // key order, with 9 before 10 for integers.
  Case cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, -42, 42, 42),
       "42|   42|42   |-0042|+42| 42"},
      {Sprintf("%x|%X|%#x|%o|%#o|%b|%O", 255, 255, 255, 8, 8, 5, 8), "ff|FF|0xff|10|010|101|0o10"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%.3d|%.0d|%3.0d|", 7, 0, 0), "007||   |"},
      {Sprintf("%c|%q|%U|%#U", 0x263a, 'x', 0x41, 0x263a), "\u263a|'x'|U+0041|U+263A '\u263a'"},
      {Sprintf("%s|%10s|%-10s|%.2s|%q", "abc", "abc", "abc", "abc", "a\"b"),
       "abc|       abc|abc       |ab|\"a\\\"b\""},
      {Sprintf("%x|% x|%X", "hi!", "hi!", "\xff"), "686921|68 69 21|FF"},
      {Sprintf("%#q|%#q", "back`tick", "plain"), "\"back`tick\"|`plain`"},
      {Sprintf("%v|%v|%v|%v", 1e6, 123456.0, third, 1e-5),
       "1e+06|123456|0.30000000000000004|1e-05"},
      {Sprintf("%v|%v|%v|%v", 0.0001, 100.0, 2.5, -0.0), "0.0001|100|2.5|-0"},
      {Sprintf("%.2f|%8.3f|%-8.1f|%08.2f|%+.1f", 3.14159, 2.5, 2.5, -3.5, 2.0),
       "3.14|   2.500|2.5     |-0003.50|+2.0"},
      {Sprintf("%e|%.2e|%E|%g|%.3g|%G", 123456.789, 0.000123, 1e21, 1e21, 1234.5678, 1e-7),
       "1.234568e+05|1.23e-04|1.000000E+21|1e+21|1.23e+03|1E-07"},
      {Sprintf("%v|%v|%v|%5.1f", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::nan(""),
               std::numeric_limits<double>::infinity()),
       "+Inf|-Inf|NaN| +Inf"},
      {Sprintf("%v", 3.4f), "3.4"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%T|%T|%T|%T|%T|%T", 1, 1L, 1.5, "s", std::string("s"), Named{}),
       "int|int64|float64|string|string|pkg.Named"},
      {Sprintf("%v|%s|%#v|%d", Named{}, Named{}, Named{}, Named{}),
       "named!|named!|pkg.Named{}|%!d(pkg.Named=named!)"},
      {Sprintf("%v|%d", Color::kBlue, Color::kBlue), "blue|2"},
      {Sprintf("%#v|%#v|%#v", "q", 42, std::vector<int>{1, 2}), "\"q\"|42|[]int{1, 2}"},
      {Sprintf("%v|%d|%x", std::vector<int>{1, 2, 3}, std::vector<int>{}, std::vector<int>{10, 11}),
       "[1 2 3]|[]|[a b]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::map<int, std::string>{{10, "x"}, {9, "y"}}), "map[9:y 10:x]"},
      {Sprintf("%s|%v|%x", std::vector<uint8_t>{'h', 'i'}, std::vector<uint8_t>{1, 2},
               std::vector<uint8_t>{1, 2}),
       "hi|[1 2]|0102"},
      {Sprintf("%v|%s|%v", Error(), Error(), Error::New("boom")), "<nil>|%!s(<nil>)|boom"},
      {Sprintf("%v|%v", std::optional<int>(), std::optional<int>(5)), "<nil>|5"},
      {Sprintf("%v|%d|%s", std::chrono::seconds(90), std::chrono::milliseconds(2),
               std::chrono::milliseconds(1500)),
       "1m30s|2000000|1.5s"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", 1, "x", 2.5), "1%!(EXTRA string=x, float64=2.5)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("100%%|%"), "100%|%!(NOVERB)"},
      {Sprintf("%*d|%-*d|%.*f", 4, 7, 4, 7, 2, 3.14159), "   7|7   |3.14"},
      {Sprintf("%6.2f%%", 12.345), " 12.35%"},
      {Sprintf("%v %v", static_cast<uint64_t>(18446744073709551615ULL),
               static_cast<int64_t>(INT64_MIN)),
       "18446744073709551615 -9223372036854775808"},
      {Sprintf("%016x", 0xdeadbeefULL), "00000000deadbeef"},
  };
  // EXPECT rather than ASSERT, so one run reports every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Corners where a plain reading of the verbs goes wrong; each string is
// what the reference formatter prints.
TEST(Sprintf, Corners) {
  // Indexes also apply to '*': %[3]*.[2]*[1]f takes width 6 from operand 3, precision 2 from
  // operand 2 and the value from operand 1, so 12.00 gets one leading blank. Precision on strings
  // counts characters, not bytes, so %.1q keeps a whole three-byte character. A negative '*'
  // precision is reported in the text, and the operand after it is still printed.
  struct Case {
    std::string got, want;
  } cases[] = {
      // '+' with %v asks for field names, not a sign.
      {Sprintf("%+v|%+v|%+v|%+d", 5, 1.5, std::vector<int>{1, -2}, 5), "5|1.5|[1 -2]|+5"},
      {Sprintf("%#g|%#g|%#g|%#.4g|%#.0e|%#.0f|%#.4x|%#v", 1.0, 1234567.0, 1e-323, 0.012, 1.0, 123.0,
               123.0, 1.0),
       "1.00000|1.234567e+06|1.00000e-323|0.01200|1.e+00|123.|0x1.ec00p+06|1"},
      {Sprintf("%x|%X|%.1x|%x|%x|%x", 3.5, -3.5, 1.0 / 3, 0.0, 1e300, 1.5f),
       "0x1.cp+01|-0X1.CP+01|0x1.5p-02|0x0p+00|0x1.7e43c8800759cp+996|0x1.8p+00"},
      {Sprintf("%+q|%+q|%q|%#+q", "日本", 0x1F600, 0x1F600, "日本"),
       "\"\\u65e5\\u672c\"|'\\U0001f600'|'\U0001f600'|`日本`"},
      {Sprintf("%.3q|%.1q|%#.2v", "abcdef", "日本", "xyz"), "\"abc\"|\"日\"|\"xy\""},
      {Sprintf("%U|%q", -1, 0xd800), "U+FFFFFFFFFFFFFFFF|'\uFFFD'"},
      // Explicit argument indexes.
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]d %[1]x %d", 10, 11), "10 a 11"},
      {Sprintf("%[3]*.[2]*[1]f", 12.0, 2, 6), " 12.00"},
      {Sprintf("%[3]d|%[0]d|%[x]d|%[1]", 1),
       "%!d(BADINDEX)|%!d(BADINDEX)|%!d(BADINDEX)|%!(NOVERB)"},
      {Sprintf("%[2]d", 1, 2, 3), "2"},  // reordered: no EXTRA
      {Sprintf("%.*d|%.", -1, 5), "%!(BADPREC)5|%!.(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, BlanksOnlyBetweenNonStrings) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  // Of the three gaps only the one between 1 and 2 has no string beside it, so only that one gets
  // a blank.
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  // An Error operand is kCustom, not kString, so it counts as a non-string here although its text
  // is one.
  EXPECT_EQ(Sprint("x=", 1.5, Error::New("e")), "x=1.5 e");
  EXPECT_EQ(Sprint(), "");
}

TEST(Sprintln, BlanksEverywhereAndNewline) {
  EXPECT_EQ(Sprintln("a", "b", 1), "a b 1\n");
  EXPECT_EQ(Sprintln(), "\n");
}

TEST(Quote, EscapesLikeTheWireExpects) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  // Control bytes with a short escape use it; 0x01 and 0x7f have none and fall back to \xNN.
  EXPECT_EQ(Quote("tab\tnl\ncr\rbs\\q\"bell\a\x01\x7f"),
            "\"tab\\tnl\\ncr\\rbs\\\\q\\\"bell\\a\\x01\\x7f\"");
  // Each invalid byte is escaped by itself instead of becoming a replacement character, so the
  // original bytes can still be read from the log.
  EXPECT_EQ(Quote("bad\xff\xfe utf8"), "\"bad\\xff\\xfe utf8\"");
  EXPECT_EQ(Quote("caf\xc3\xa9 \xe2\x98\xba"), "\"caf\xc3\xa9 \xe2\x98\xba\"");
  EXPECT_EQ(Quote("\xc2\xad\xe2\x80\xa8\xef\xbb\xbf"), "\"\\u00ad\\u2028\\ufeff\"");
  EXPECT_EQ(Quote("\xf3\xa0\x80\x81"), "\"\\U000e0001\"");  // a tag character, not printable
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // an encoded surrogate is not UTF-8
}

TEST(FormatFloatShortest, ReadsBack) {
  // Includes the smallest subnormal and the largest finite double, the two ends of the range.
  for (double v :
       {0.1, 1.0 / 3, 123456789.0, 5e-324, 1.7976931348623157e308, 2.5e-5, 100000.0, 999999.0}) {
    std::string s = FormatFloatShortest(v);
    // Exact comparison is intended: a tolerance would hide a lost digit.
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
  EXPECT_EQ(FormatFloatShortest(123456789.0), "1.23456789e+08");
  // The decimal exponent is 5, the last one below the limit of 6, so no exponent form.
  EXPECT_EQ(FormatFloatShortest(999999.0), "999999");
  EXPECT_EQ(FormatFloatShortest(0), "0");
}

TEST(Errorf, WrapsWithW) {
  Error cause = Error::New("disk full");
  // FindError yields null for "x.log", so the search in Errorf moves on and takes the second
  // operand as the cause.
  Error e = Errorf("cannot write %s: %w", "x.log", cause);
  EXPECT_EQ(e.message(), "cannot write x.log: disk full");
  EXPECT_TRUE(e.Is(cause));
  // Without %w in the format, Errorf never looks for a cause.
  EXPECT_FALSE(Errorf("plain %d", 1).Is(cause));
}

TEST(ErrorValue, CodesDetailsAndResults) {
  Error base = Error::WithDetail(std::string("bad"), 42);
  // Wraps twice, so the checks below show that message and detail are reachable through the outer
  // layers.
  Error coded = Error::WithCode(Error::Wrap("ctx", base), "E1");
  EXPECT_EQ(coded.message(), "ctx: bad");
  EXPECT_EQ(coded.code(), "E1");
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(coded.As<int>(), nullptr);
  EXPECT_EQ(*coded.As<int>(), 42);
  // The detail is matched by type, never converted; another type gives null.
  EXPECT_EQ(coded.As<std::string>(), nullptr);
  EXPECT_TRUE(Error().ok());
  // Adding a code to an ok Error must not turn success into failure.
  EXPECT_TRUE(Error::WithCode(Error(), "X").ok());
  Result<int> r = 5;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  Result<int> f = Error::New("no");
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "no");
  EXPECT_EQ(f.value_or(7), 7);
}

}  // namespace
}  // namespace qx::rt
