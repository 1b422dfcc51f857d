/*
 * Measures string, number, hex and UUID tokens at the start of a byte range, keeping no state
 * between calls. The string and number readers are entered when the header's inline short cuts
 * have not settled the token, and they start again from its first byte.
 */
#include "core/digest/bytes.h"

#include <cstring>

namespace qx::digest::internal {

Pos SkipStringLiteralGeneral(const uint8_t* t, Pos m, uint8_t quote, uint8_t alt, bool doubling) {
  Pos p = 1;
  while (p < m - 1) {
    const void* hit = std::memchr(t + p, quote, m - p);
    if (hit == nullptr) return m;
    Pos k = static_cast<const uint8_t*>(hit) - t;
    if (doubling && quote == '\'' && k < m - 1 && t[k + 1] == quote) {
      p = k + 2;
      continue;
    }
    if (t[k - 1] == '\\') {
      Pos run = 0;
      // Backslashes pair up: one before the quote escapes it, while two are an escaped backslash
      // and leave the quote to close the literal.
      for (Pos b = k - 1; b >= 0 && t[b] == '\\'; --b) ++run;
      if (run % 2 == 1) {
        p = k + 1;
        continue;
      }
    }
    Pos after = k + 1;
    Pos w = SkipWhitespace(t + after, m - after);
    if (after + w >= m) return after;
    uint8_t next = t[after + w];
    if (next == quote) {
      p = after + w + 1;
      continue;
    }
    if (alt != 0 && next == alt) {
      // Swapping the two keeps both quotes usable, so 'a' "b" 'c' reads as one literal.
      uint8_t other = quote;
      quote = alt;
      alt = other;
      p = after + w + 1;
      continue;
    }
    return after;
  }
  return m;
}

Pos SkipNumberLiteralGeneral(const uint8_t* t, Pos m, const uint8_t* d, Pos dlen) {
  Pos p = 0;
  if (p < m && IsSign(t[p])) ++p;
  if (p + 1 < m && t[p] == '0' && (t[p + 1] == 'x' || t[p + 1] == 'b')) {
    p += 2;
    p += SkipHex(t + p, m - p);
    if (p < m && IsWordByte(t[p])) return 0;
    return p;
  }
  Pos digits = SkipDigits(t + p, m - p);
  p += digits;
  if (p < m && t[p] == '.') {
    if (p == 0 && dlen > 0 && (d[dlen - 1] == '?' || IsWordByte(d[dlen - 1]))) return 0;
    ++p;
    Pos fraction = SkipDigits(t + p, m - p);
    p += fraction;
    digits += fraction;
  }
  if (digits == 0) return 0;
  if (p < m && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < m && IsSign(t[p])) ++p;
    p += SkipDigits(t + p, m - p);
    if (p < m && IsWordByte(t[p])) return 0;
    return p;
  }
  // "12ab" gives 0, so the digits are not split from the word they begin.
  if (p < m && IsWordByte(t[p])) return 0;
  return p;
}

Pos HexSuffix(const uint8_t* d, Pos dlen) {
  Pos s = 0;
  while (s < dlen && (IsHexDigit(d[dlen - 1 - s]) || d[dlen - 1 - s] == '?')) ++s;
  return s;
}

// "be12" gives true; "bed" and "beg1" give false.
bool HexLookahead(const uint8_t* t, Pos m) {
  if (m == 0 || !IsHexLetter(t[0])) return false;
  Pos p = 1;
  while (p < m && IsHexLetter(t[p])) ++p;
  return p < m && IsDigit(t[p]);
}

Pos SkipHexOrUuidLiteral(const uint8_t* t, Pos m, bool* uuid) {
  *uuid = false;
  Pos h = SkipHex(t, m);
  if (h != 8 || m < 36) return h;
  static constexpr Pos kDashes[] = {8, 13, 18, 23};
  static constexpr Pos kRuns[] = {4, 4, 4, 12};
  for (int k = 0; k < 4; ++k) {
    Pos at = kDashes[k];
    if (t[at] != '-') return h;
    // Each run must have exactly its length: with 13 hex digits after the last dash this is no
    // UUID, and only the first 8 bytes are taken.
    if (SkipHex(t + at + 1, m - at - 1) != kRuns[k]) return h;
  }
  *uuid = true;
  return 36;
}

}  // namespace qx::digest::internal
