// Byte classes and readers of the SQL digest scanner.
//
// The digest works on bytes, not characters: every test here looks at one
// byte, and bytes of 0x80 and above are punctuation (0xA0 counts as
// whitespace). Each reader looks at the bytes t[0..m) and returns how many
// of them belong to the token it reads; none reads past m.
#ifndef QX_CORE_DIGEST_BYTES_H_
#define QX_CORE_DIGEST_BYTES_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qx::digest::internal {

using Pos = std::ptrdiff_t;

enum ByteClass : uint8_t {
  kSpace = 1 << 0,      // 0x00..0x20 and 0xA0
  kLetter = 1 << 1,     // A-Z a-z
  kDigit = 1 << 2,      // 0-9
  kWordByte = 1 << 3,   // letter, digit, '_'
  kHexDigit = 1 << 4,   // 0-9 a-f A-F
  kHexLetter = 1 << 5,  // a-f A-F
  kLower = 1 << 6,      // a-z
  kUpper = 1 << 7,      // A-Z
};

struct ByteTable {
  uint8_t cls[256];
  constexpr ByteTable() : cls() {
    for (int c = 0; c < 256; ++c) {
      uint8_t v = 0;
      if (c <= 0x20 || c == 0xA0) v |= kSpace;
      if (c >= 'a' && c <= 'z') v |= kLetter | kWordByte | kLower;
      if (c >= 'A' && c <= 'Z') v |= kLetter | kWordByte | kUpper;
      if (c >= '0' && c <= '9') v |= kDigit | kWordByte | kHexDigit;
      if (c == '_') v |= kWordByte;
      if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= kHexDigit | kHexLetter;
      cls[c] = v;
    }
  }
};
inline constexpr ByteTable kBytes;

inline bool Is(uint8_t c, uint8_t cls) { return (kBytes.cls[c] & cls) != 0; }
inline bool IsSpace(uint8_t c) { return Is(c, kSpace); }
inline bool IsDigit(uint8_t c) { return Is(c, kDigit); }
inline bool IsLetter(uint8_t c) { return Is(c, kLetter); }
inline bool IsWordByte(uint8_t c) { return Is(c, kWordByte); }
inline bool IsHexDigit(uint8_t c) { return Is(c, kHexDigit); }
inline bool IsHexLetter(uint8_t c) { return Is(c, kHexLetter); }
inline bool IsLower(uint8_t c) { return Is(c, kLower); }
inline bool IsUpper(uint8_t c) { return Is(c, kUpper); }
inline bool IsSign(uint8_t c) { return c == '+' || c == '-'; }

// Length of the leading run of bytes of class `cls`.
inline Pos SkipClass(const uint8_t* t, Pos m, uint8_t cls) {
  Pos p = 0;
  while (p < m && Is(t[p], cls)) ++p;
  return p;
}
inline Pos SkipWhitespace(const uint8_t* t, Pos m) { return SkipClass(t, m, kSpace); }
inline Pos SkipDigits(const uint8_t* t, Pos m) { return SkipClass(t, m, kDigit); }
inline Pos SkipHex(const uint8_t* t, Pos m) { return SkipClass(t, m, kHexDigit); }
inline Pos SkipAlphanumeric(const uint8_t* t, Pos m) { return SkipClass(t, m, kLetter | kDigit); }
inline Pos SkipWord(const uint8_t* t, Pos m) { return SkipClass(t, m, kWordByte); }
inline Pos SkipNonwhitespace(const uint8_t* t, Pos m) {
  Pos p = 0;
  while (p < m && !IsSpace(t[p])) ++p;
  return p;
}

// Eight bytes at a time, the first byte in the lowest (x86-64 and every
// other target we build for).
static_assert(std::endian::native == std::endian::little);
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t Load64(const uint8_t* t) {
  uint64_t v;
  std::memcpy(&v, t, 8);
  return v;
}

// Marks the zero bytes of x in their high bits. The lowest mark is exact;
// marks above it may be wrong.
inline uint64_t ZeroBytes(uint64_t x) { return (x - kOnes) & ~x & kHighBits; }

// The first byte at or after p, before end, that is not a digit; eight
// bytes at a time while they fit.
inline const uint8_t* SkipDigitsTo(const uint8_t* p, const uint8_t* end) {
  for (; end - p >= 8; p += 8) {
    const uint64_t v = Load64(p);
    const uint64_t x = v & ~kHighBits;  // bytes of 0x80 and above are cleared by ~v below
    const uint64_t digits =
        (x + kOnes * (0x80 - '0')) & ~(x + kOnes * (0x80 - '9' - 1)) & ~v & kHighBits;
    if (digits != kHighBits) return p + (std::countr_zero(~digits & kHighBits) >> 3);
  }
  while (p < end && IsDigit(*p)) ++p;
  return p;
}

// ASCII case-insensitive comparison of t[0..size) with the lower-case `word`.
inline bool EqualFold(const uint8_t* t, Pos m, std::string_view word) {
  if (m != static_cast<Pos>(word.size())) return false;
  for (Pos p = 0; p < m; ++p) {
    uint8_t c = t[p];
    if (IsUpper(c)) c += 'a' - 'A';
    if (c != static_cast<uint8_t>(word[p])) return false;
  }
  return true;
}

// Length of a quoted literal starting with its quote byte t[0] == quote.
// Adjacent literals separated only by whitespace ('a' 'b') read as one; with
// `alt` set, a literal may continue with the other quote ('a' "b"). A quote
// preceded by an odd run of backslashes is escaped; with `doubling`, a doubled
// single quote is part of the text. Unterminated literals run to m.
Pos SkipStringLiteralGeneral(const uint8_t* t, Pos m, uint8_t quote, uint8_t alt, bool doubling);
inline Pos SkipStringLiteral(const uint8_t* t, Pos m, uint8_t quote, uint8_t alt, bool doubling) {
  // Short literals without backslashes, the common case, eight bytes at a
  // time: the first quote ends the literal when neither whitespace nor a
  // quote follows it.
  for (Pos p = 1; p + 8 <= m && p < 40; p += 8) {
    const uint64_t v = Load64(t + p);
    const uint64_t hits = ZeroBytes(v ^ (kOnes * quote)) | ZeroBytes(v ^ (kOnes * '\\'));
    if (hits == 0) continue;
    const Pos k = p + (std::countr_zero(hits) >> 3);
    if (t[k] != quote || k + 1 >= m) break;
    const uint8_t next = t[k + 1];
    if (!IsSpace(next) && next != quote && (alt == 0 || next != alt)) return k + 1;
    break;
  }
  return SkipStringLiteralGeneral(t, m, quote, alt, doubling);
}

// Length of a number literal at t[0..m), or 0 when there is none. `d` is the
// digest written so far: after a word or '?', ".5" is not a number.
Pos SkipNumberLiteralGeneral(const uint8_t* t, Pos m, const uint8_t* d, Pos dlen);
inline Pos SkipNumberLiteral(const uint8_t* t, Pos m, const uint8_t* d, Pos dlen) {
  if (m > 0 && IsDigit(t[0])) {
    // Plain integers, the common case: digits followed by neither a word
    // byte nor '.'.
    const Pos p = SkipDigits(t, m);
    if (p == m || (!IsWordByte(t[p]) && t[p] != '.')) return p;
  }
  return SkipNumberLiteralGeneral(t, m, d, dlen);
}

// Number of trailing bytes of d[0..dlen) that are hex digits or '?'.
Pos HexSuffix(const uint8_t* d, Pos dlen);

// True when t starts with a hex letter and, over hex letters only, reaches a digit.
bool HexLookahead(const uint8_t* t, Pos m);

// A hex run; 36 with *uuid set when it is an 8-4-4-4-12 UUID.
Pos SkipHexOrUuidLiteral(const uint8_t* t, Pos m, bool* uuid);

}  // namespace qx::digest::internal

#endif  // QX_CORE_DIGEST_BYTES_H_
