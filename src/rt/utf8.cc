/*
 * Converts between code points and UTF-8 bytes, and checks or repairs whole texts. ValidUtf8 and
 * ToValidUtf8 walk their input through DecodeUtf8, advancing by the length it returns. kRuneError
 * with length 1 marks a bad byte, whereas a genuine U+FFFD decodes with length 3.
 */
#include "rt/utf8.h"

namespace qx::rt {

std::pair<char32_t, size_t> DecodeUtf8(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bounds test must come first: it makes a truncated sequence fail instead of reading past
  // the end of s.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, so they end in the final error return.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1f) << 6) | (b(1) & 0x3f)), 2};
  }
  if (c0 >= 0xe0 && c0 <= 0xef) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xf0 && c0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    // Lead byte 0xf4 can still overshoot: f4 90 80 80 gives 0x110000 and is rejected.
    if (r < 0x10000 || r > 0x10ffff) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    // For example, U+20AC becomes e2 82 ac.
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeUtf8(s.substr(i));
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeUtf8(s.substr(i));
    if (r == kRuneError && n == 1) {
      // Every bad byte gets its own replacement, so a truncated e2 82 yields two, and out can
      // outgrow the reserved size.
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace qx::rt
