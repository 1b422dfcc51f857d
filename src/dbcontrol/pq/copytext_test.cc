// COPY text lines decoded into fields, and Rows over COPY data that is
// malformed in ways the server itself never sends.
#include "dbcontrol/pq/copytext.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dbcontrol/pq/rows.h"

namespace qx::pq {
namespace {

using Fields = std::vector<std::optional<std::string>>;  // nullopt: NULL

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
    ASSERT_EQ(SplitCopyLine(c.line, &fields, &scratch), "") << c.line;
    Fields got;
    for (const CopyField& f : fields) {
      got.push_back(f.null ? std::nullopt : std::optional<std::string>(std::string(f.value)));
    }
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(CopyText, BackslashAtTheEndOfTheLineIsAnError) {
  std::vector<CopyField> fields;
  std::string scratch;
  for (std::string line : {"\\", "abc\\", "a\tb\\\\\\"}) {
    EXPECT_EQ(SplitCopyLine(line, &fields, &scratch), "a backslash ends the line") << line;
  }
}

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
  ASSERT_FALSE(rows.Scan(n, view));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(view, "x");
  EXPECT_EQ(rows.Scan(n).message(), "sql: expected 2 destination arguments in Scan, not 1");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Scan(n, s).message(), "pq: COPY row 2: 1 fields, expected 2");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Scan(n, s).message(), "pq: COPY row 3: a backslash ends the line");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Scan(n, s).message(), "pq: COPY row 4: the data ends inside the line");
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Scan(n, s).message(), "sql: Scan called without calling Next");
  EXPECT_EQ(rows.ColumnCount(), 2);
  EXPECT_EQ(rows.Columns(), std::vector<std::string>(2));
  rows.Close();
  EXPECT_FALSE(rows.Next());
}

}  // namespace
}  // namespace qx::pq
