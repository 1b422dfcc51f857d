#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include "rt/fmt.h"

namespace qx::ident {
namespace {

TEST(IdentTest, IDFromStringIsLeadingHalfOfMD5) {
  struct Case {
    std::string_view text;
    std::string_view hex;
  } cases[] = {
      {"abc", "900150983cd24fb0"},
      {"", "d41d8cd98f00b204"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rt::Sprintf("%016x", IDFromString(c.text)), c.hex) << c.text;
  }
  const uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(IDFromBytes(bytes), IDFromString("abc"));
}

}  // namespace
}  // namespace qx::ident
