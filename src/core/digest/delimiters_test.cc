/*
 * Checks which delimiter texts are accepted, how short ones are padded and what the process-wide
 * value is before it is set.
 */
#include "core/digest/delimiters.h"

#include <gtest/gtest.h>

#include "rt/fmt.h"

namespace qx::digest {
namespace {

TEST(DelimitersFlag, SetPadsAndRejects) {
  struct Case {
    std::string_view in;
    std::string want;  // value after Set
    std::string err;   // empty when accepted
  };
  const Case cases[] = {
      {"=", "= ", ""},
      {"", "  ", ""},
      {":,", ":,", ""},
      {"=,;", "= ", "too many delimiters provided"},
      {"\t", "= ", "delimiters must be printable ASCII characters"},
      {"\xc3\xa9", "= ", "delimiters must be printable ASCII characters"},
      {"\x7f", "= ", "delimiters must be printable ASCII characters"},
  };
  for (const Case& c : cases) {
    // A fresh flag per case means that a rejected text must leave the default in place. The
    // two-byte UTF-8 case passes the length check and fails on its bytes.
    delimitersFlag f;
    EXPECT_EQ(f.String(), "= ");
    rt::Error err = f.Set(c.in);
    EXPECT_EQ(err.message(), c.err) << rt::Quote(c.in);
    EXPECT_EQ(f.String(), c.want) << rt::Quote(c.in);
  }
}

// Holds only while no earlier test in the process has called Set on TagDelimiters().
TEST(DelimitersFlag, ProcessWideDefault) {
  EXPECT_EQ(TagDelimiters().String(), "= ");
  EXPECT_EQ(TagDelimiters().name_value(), '=');
  EXPECT_EQ(TagDelimiters().between_tags(), ' ');
}

}  // namespace
}  // namespace qx::digest
