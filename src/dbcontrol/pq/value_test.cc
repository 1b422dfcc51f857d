// Number texts as the driver reads them.
#include "dbcontrol/pq/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

#include "dbcontrol/pq/number_texts_test_util.h"

namespace qx::pq {
namespace {

// What the full parse makes of `text`, or false when it refuses it.
bool Reference(const std::string& text, double* out) {
  double x = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *out = x;
  return true;
}

void ExpectSameAsReference(const std::string& text) {
  SCOPED_TRACE(text);
  double want = 0;
  const bool ok = Reference(text, &want);
  double got = -1;
  EXPECT_EQ(ScanDouble(text, &got).empty(), ok);
  if (ok) {
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want));
  }
  double plain = -1;
  if (ParsePlainDouble(text, &plain)) {
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::bit_cast<uint64_t>(plain), std::bit_cast<uint64_t>(want));
  } else {
    EXPECT_EQ(plain, -1);  // untouched
  }
}

// The quick path for plain decimals must give the very double the full
// parse gives, and leave every other form to it.
TEST(ScanDouble, PlainDecimalsAreTheFullParsesDouble) {
  for (const char* text : testutil::kNumberTexts) {
    ExpectSameAsReference(text);
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::string text;
    for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 3 != 0) text.insert(rng() % (text.size() + 1), ".");
    ExpectSameAsReference(text);
  }
}

TEST(ScanDouble, RefusalsKeepTheirTexts) {
  double v = 3;
  EXPECT_EQ(ScanDouble("1.2.3", &v), "converting \"1.2.3\" to float64: invalid syntax");
  EXPECT_EQ(ScanDouble("1e999", &v), "converting \"1e999\" to float64: value out of range");
  EXPECT_EQ(v, 3);
}

}  // namespace
}  // namespace qx::pq
