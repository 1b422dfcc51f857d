// COPY text lines decoded into fields, and Rows over COPY data that is
// malformed in ways the server itself never sends.
#include "dbcontrol/pq/copytext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dbcontrol/pq/copytext_reference.h"
#include "dbcontrol/pq/rows.h"

namespace qx::pq {
namespace {

using Fields = std::vector<std::optional<std::string>>;  // nullopt: NULL

// One `fields` and one `scratch` serve all cases in turn, so anything left over from an earlier
// line would show up as a wrong result in a later one. In the octal case, "\101" is 65 ('A') and
// "\061" is 49 ('1'); the '2' after it is plain text because three digits are the limit, and "\7"
// ends early for lack of digits.
TEST(CopyText, SplitsAndDecodesFields) {
  const std::optional<std::string> null;
  struct Case {
    std::string line;
    Fields want;
  } cases[] = {
      {"1\t2.5\t-3", {"1", "2.5", "-3"}},
      {"", {""}},
      {"a\t", {"a", ""}},
      {"\\N\tx\t\\N", {null, "x", null}},
      {"\\\\N", {"\\N"}},  // an escaped backslash and an N, not NULL
      {"\\Nx", {"Nx"}},    // NULL only as the whole field
      {"a\\tb\tc", {"a\tb", "c"}},
      {"a\\\tb", {"a\tb"}},  // a backslash before a real tab keeps it in the field
      {"one\\ntwo\\r\\n", {"one\ntwo\r\n"}},
      {"\\b\\f\\v\\\\", {"\b\f\v\\"}},
      {"\\101\\0612\\7", {"A12\7"}},
      {"\\777", {"\xff"}},  // three octal digits keep their low 8 bits
      {"\\x41\\x4g\\xG", {"A\x04gxG"}},
      {"\\q\\'", {"q'"}},
      {"plain\tesc\\\\aped\t\\N", {"plain", "esc\\aped", null}},
  };
  std::vector<CopyField> fields;
  std::string scratch;
  for (const Case& c : cases) {
    // This has to stop the test, because `fields` is unspecified after a failed split and must not
    // be read.
    ASSERT_EQ(SplitCopyLine(c.line, &fields, &scratch), "") << c.line;
    Fields got;
    // The views are copied into owned strings, with NULL as nullopt, so that a NULL and an empty
    // field compare as different.
    for (const CopyField& f : fields) {
      got.push_back(f.null ? std::nullopt : std::optional<std::string>(std::string(f.value)));
    }
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// What counts is whether the last backslash is itself escaped. In the third line, three
// backslashes follow "b": the first two make one literal backslash and the third has nothing left
// to escape.
TEST(CopyText, BackslashAtTheEndOfTheLineIsAnError) {
  std::vector<CopyField> fields;
  std::string scratch;
  for (std::string line : {"\\", "abc\\", "a\tb\\\\\\"}) {
    EXPECT_EQ(SplitCopyLine(line, &fields, &scratch), "a backslash ends the line") << line;
  }
}

// Splits `line` and checks it against the reference.
void ExpectAsReference(std::string_view line, std::vector<CopyField>* fields,
                       std::string* scratch) {
  // CopyLineDiff returns a description of the first difference. The line is printed through
  // PrintToString because it may hold NUL and non-ASCII bytes.
  EXPECT_EQ(copytext_reference::CopyLineDiff(line, fields, scratch), "")
      << testing::PrintToString(std::string(line));
}

// The fixed lines cover tabs at either edge and bytes such as NUL, 0x80 and 0xff. The explicit
// length of 10 keeps the NUL inside the string, where a plain literal would stop at "a".
TEST(CopyText, SplitsAsTheReferenceAcrossBlockBoundaries) {
  std::vector<std::string> lines = {"",
                                    "\t",
                                    "\t\t",
                                    "a\t",
                                    "\ta",
                                    "\\N",
                                    "\t\\N\t",
                                    std::string("a\0b\tc\xff\t\x80\\\xff", 10),
                                    std::string(20, '\0') + "\t" + std::string(20, '\xff')};
  // The lengths sit just below, on and above 16, 32 and 48, so that a tab, an escape or the end of
  // the line falls on both sides of each multiple of 16.
  for (size_t len : {1, 14, 15, 16, 17, 31, 32, 33, 47, 48, 49}) {
    const std::string a(len, 'a');
    for (const std::string& l : {a, a + "\t", "\t" + a, a + "\tb", a + "\t" + a, a + "\\",
                                 a + "\\\\", a + "\\t" + a, a + "\t\\N", "\\N\t" + a, a + "\\N",
                                 a + "\\", std::string(len, '\t'), std::string(len, '\t') + "\\"}) {
      lines.push_back(l);
    }
  }
  // A NULL, an escape and a lone backslash at every offset of a few blocks.
  for (size_t at = 0; at <= 50; ++at) {
    // Head and tail always add up to 50 filler bytes, so only the position of the special bytes
    // moves. At `at` 50 the tail is empty, and the lone backslash that otherwise escapes a 'y'
    // ends the line and makes it malformed. 'y' is no hex digit, so "\x4" stays a one-digit
    // escape.
    const std::string head(at, 'x'), tail(50 - at, 'y');
    for (const std::string& l :
         {head + "\t\\N\t" + tail, head + "\\N" + tail, head + "\\\\" + tail, head + "\\101" + tail,
          head + "\\x4" + tail, head + "\\" + tail, head + "\\", head + "\t" + tail}) {
      lines.push_back(l);
    }
  }
  // 300 tabs make 301 fields. The two-field line that follows then checks that `fields` shrinks
  // again and keeps nothing of the long line.
  lines.push_back(std::string(300, '\t'));  // more fields than any line before
  lines.push_back("1\t2");
  std::vector<CopyField> fields;
  std::string scratch;
  // The order matters: `fields` and `scratch` carry over from line to line, malformed ones
  // included.
  for (const std::string& line : lines) ExpectAsReference(line, &fields, &scratch);
}

TEST(CopyText, SplitsRandomLinesAsTheReference) {
  // The alphabet is mostly bytes with a meaning in the format, so that short random lines are
  // dense with tabs and escapes. Its length is given because it holds a NUL.
  const std::string alphabet("\t\\Nnt01234567xa\0\xff", 17);
  // The fixed seed, with plain remainders instead of a library distribution, gives the same lines
  // on every run, so a failure can be repeated.
  std::mt19937 rng(24);
  std::vector<CopyField> fields;
  std::string scratch;
  for (int i = 0; i < 5000; ++i) {
    // Lengths run from 0 to 79, the empty line included.
    std::string line(rng() % 80, ' ');
    for (char& c : line) c = alphabet[rng() % alphabet.size()];
    ExpectAsReference(line, &fields, &scratch);
  }
}

// Next only moves to the next line, and a malformed one is reported by Scan, so one bad row does
// not keep the later rows from being reached. The data holds one good row, one with a field
// missing, one ending in a backslash and one without its line break.
TEST(CopyText, RowsOverMalformedDataFailAtScan) {
  CopyResult copy;
  copy.columns = 2;
  copy.data = "1\tx\n2\n3\ty\\\n4\tz";
  Rows rows(std::move(copy));
  int64_t n = 0;
  std::string s;
  std::string_view view;
  EXPECT_EQ(rows.Scan(n, s).message(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows.Next());
  // An rt::Error is true when it holds a failure, so ASSERT_FALSE here means that the scan
  // succeeded.
  ASSERT_FALSE(rows.Scan(n, view));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(view, "x");
  // A wrong number of targets is the caller's mistake: the text has the "sql:" prefix and names no
  // row, unlike the data errors below.
  EXPECT_EQ(rows.Scan(n).message(), "sql: expected 2 destination arguments in Scan, not 1");
  ASSERT_TRUE(rows.Next());
  // Rows are counted from 1 in these messages.
  EXPECT_EQ(rows.Scan(n, s).message(), "pq: COPY row 2: 1 fields, expected 2");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Scan(n, s).message(), "pq: COPY row 3: a backslash ends the line");
  // Next still returns true for the unfinished last line. "4\tz" has two good fields, but without
  // its '\n' the data may have been cut short, so Scan refuses it.
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Scan(n, s).message(), "pq: COPY row 4: the data ends inside the line");
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Scan(n, s).message(), "sql: Scan called without calling Next");
  EXPECT_EQ(rows.ColumnCount(), 2);
  EXPECT_EQ(rows.Columns(), std::vector<std::string>(2));
  rows.Close();
  EXPECT_FALSE(rows.Next());
}

// The targets stored without a call through Dest's conversion say the same
// as that conversion when they fail, and keep their value.
TEST(CopyText, ScanFailuresIntoEveryKindOfTarget) {
  // Each call builds a fresh one-column result and scans its first row into the caller's variable,
  // so the targets keep their values from one call to the next and the checks after the failures
  // cover all of them.
  auto scan = [](std::string data, auto* target) {
    CopyResult copy;
    copy.columns = 1;
    copy.data = std::move(data);
    Rows rows(std::move(copy));
    EXPECT_TRUE(rows.Next());
    return rows.Scan(*target).message();
  };
  const std::string head = "sql: Scan error on column index 0: ";
  std::string_view view = "keep";
  std::string text = "keep";
  double d = 2.5;
  int64_t i = 7;
  std::optional<double> od = 1.0;
  EXPECT_EQ(scan("\\N\n", &view), head + "converting NULL to string is unsupported");
  EXPECT_EQ(scan("\\N\n", &text), head + "converting NULL to string is unsupported");
  EXPECT_EQ(scan("\\N\n", &d), head + "converting NULL to float64 is unsupported");
  EXPECT_EQ(scan("\\N\n", &i), head + "converting NULL to int64 is unsupported");
  EXPECT_EQ(scan("1.5x\n", &d), head + "converting \"1.5x\" to float64: invalid syntax");
  // An empty field is not NULL: it goes through number parsing and fails there as bad syntax.
  EXPECT_EQ(scan("\n", &d), head + "converting \"\" to float64: invalid syntax");
  EXPECT_EQ(scan("1e999\n", &d), head + "converting \"1e999\" to float64: value out of range");
  EXPECT_EQ(scan("12 \n", &i), head + "converting \"12 \" to int64: invalid syntax");
  // This is INT64_MAX plus one: well-formed digits, so the error is the range and not the syntax.
  EXPECT_EQ(scan("9223372036854775808\n", &i),
            head + "converting \"9223372036854775808\" to int64: value out of range");
  EXPECT_EQ(scan("x\n", &od), head + "converting \"x\" to float64: invalid syntax");
  EXPECT_EQ(view, "keep");
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(od, 1.0);
  // An optional target takes NULL as a value, so the scan succeeds and clears the 1.0 that the
  // failed scan above had left in place.
  EXPECT_EQ(scan("\\N\n", &od), "");
  EXPECT_EQ(od, std::nullopt);
  EXPECT_EQ(scan("-0.25\n", &d), "");
  EXPECT_EQ(d, -0.25);
  // INT64_MIN has a magnitude one above INT64_MAX, so it fails in a parser that reads the digits
  // as a positive int64 and negates afterwards.
  EXPECT_EQ(scan("-9223372036854775808\n", &i), "");
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_EQ(scan("a\\tb\n", &text), "");
  EXPECT_EQ(text, "a\tb");
}

}  // namespace
}  // namespace qx::pq
