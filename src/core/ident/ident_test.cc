/*
 * Checks identifiers and the MD5 code beneath them in three ways: against fixed sums, against
 * OpenSSL over a range of lengths, and the paired computation against single ones. Sums are
 * compared as hex text, so a failure prints readable values. The input bytes come from fixed
 * formulas, which makes every run repeat the same cases.
 */
#include "core/ident/ident.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/ident/md5.h"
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

std::string Hex(std::span<const uint8_t> sum) {
  std::string s;
  // Two digits per byte keep leading zeros: the sum of "a" starts with byte 0x0c and must print as
  // "0c".
  for (uint8_t b : sum) s += rt::Sprintf("%02x", b);
  return s;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(MD5Test, KnownSums) {
  struct Case {
    std::string_view text;
    std::string_view hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(MD5Sum(Bytes(c.text))), c.hex) << c.text;
}

// Every length across the one-, two- and three-block boundaries of the
// padding, with all byte values, against the system library.
TEST(MD5Test, MatchesLibraryAtEveryLength) {
  std::string data;
  uint32_t x = 1;
  for (int k = 0; k < 300; ++k) {
    // Unsigned arithmetic wraps, so the sequence is well defined. The byte is taken from bits 23
    // to 30, as the low bits of such a generator repeat after short cycles.
    x = x * 1103515245 + 12345;
    data.push_back(static_cast<char>(x >> 23));
  }
  for (size_t len = 0; len <= data.size(); ++len) {
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int want_len = 0;
    // Stops the test on failure, since the comparison below would otherwise read an unset buffer.
    ASSERT_EQ(EVP_Digest(data.data(), len, want, &want_len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(Hex(MD5Sum(Bytes(std::string_view(data).substr(0, len)))),
              Hex(std::span<const uint8_t>(want, want_len)))
        << "length " << len;
  }
}

// Pairs of every mix of block counts: each sum as computed alone.
TEST(MD5Test, PairMatchesSingleSums) {
  std::string data;
  for (int k = 0; k < 200; ++k) data.push_back(static_cast<char>(k * 37 + 11));
  const std::string_view all(data);
  // Padding needs 9 bytes, so 55 still fits one block and 56 takes two; likewise 119 takes two and
  // 120 three. With a = 200 and b = 0, one block runs paired and three run alone.
  for (size_t a : {0, 1, 55, 56, 63, 64, 119, 120, 128, 200}) {
    for (size_t b : {0, 3, 55, 56, 64, 65, 127, 190}) {
      const auto pair = MD5SumPair(Bytes(all.substr(0, a)), Bytes(all.substr(200 - b)));
      EXPECT_EQ(Hex(pair[0]), Hex(MD5Sum(Bytes(all.substr(0, a))))) << a << " " << b;
      EXPECT_EQ(Hex(pair[1]), Hex(MD5Sum(Bytes(all.substr(200 - b))))) << a << " " << b;
    }
  }
  const auto ids = IDsFromStrings("abc", "");
  EXPECT_EQ(ids[0], IDFromString("abc"));
  EXPECT_EQ(ids[1], IDFromString(""));
}

}  // namespace
}  // namespace qx::ident
