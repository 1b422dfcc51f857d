/*
 * Turns option text into booleans, integers and doubles, or into an error that quotes the text.
 * The integer readers share one digit loop, ReadUnsigned, which reports bad syntax by its return
 * value and overflow by a flag, so that callers can word the two failures differently. ParseInt
 * takes the sign off first and applies the signed limits afterwards. ParseFloat checks the whole
 * text against a grammar before strtod converts it.
 */
#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qx::config {
namespace {

// Callers pass the text as it came in, so the message keeps a sign that was stripped for reading.
rt::Error NumError(std::string_view fn, std::string_view text, std::string_view what) {
  return rt::Error::New(rt::Sprintf("strconv.%s: parsing %q: %s", fn, text, what));
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Larger than any base used here, so signs, points and blanks fail the same `d >= base` test as
  // a digit too big for the base.
  return 99;
}

// Digits of `s` after any base prefix; base 0 reads the prefix. Sets
// *range on overflow of `bits`, returns false on bad syntax.
bool ReadUnsigned(std::string_view s, int bits, uint64_t* out, bool* range) {
  if (s.empty()) return false;
  int base = 10;
  // A prefix counts only with something after it. "0x" alone falls through to octal, where the "x"
  // is rejected.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // A lone "0" leaves no digits, so the loop is skipped and the result is 0.
      s.remove_prefix(1);
    }
  }
  // Shifting by 64 would be undefined, hence the separate case; 8 bits give 256 - 1 = 255.
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  *range = false;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return false;
    if (*range) continue;  // keep checking the syntax of the rest
    // Tested before multiplying, since the product could wrap. With max 255, "256" reaches its
    // last digit with n = 25: (255 - 6) / 10 = 24, and 25 > 24 is overflow. For "255" the bound is
    // 25, which passes.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      *range = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = n;
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Decimal float grammar: digits with an optional point and exponent, at
// least one mantissa digit.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "e5"
  // stop here.
  if (digits == 0) return false;
  if (i < s.size() && Lower(s[i]) == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover text is an error: "1.2.3" stops at the second point.
  return i == s.size();
}

// Hexadecimal float grammar: 0x, hex digits with an optional point, and a
// mandatory binary exponent.
bool IsHexFloat(std::string_view s) {
  if (s.size() < 3 || s[0] != '0' || Lower(s[1]) != 'x') return false;
  size_t i = 2;
  size_t digits = 0;
  auto hex = [](char c) { return DigitValue(c) < 16; };
  while (i < s.size() && hex(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && hex(s[i])) ++i, ++digits;
  }
  // A plain hexadecimal integer such as "0x10" has no "p" and is refused as a float.
  if (digits == 0 || i >= s.size() || Lower(s[i]) != 'p') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t exp_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
  return exp_digits > 0 && i == s.size();
}

}  // namespace

rt::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return NumError("ParseBool", s, "invalid syntax");
}

rt::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t n = 0;
  bool range = false;
  if (!ReadUnsigned(s, bits, &n, &range)) return NumError("ParseUint", s, "invalid syntax");
  if (range) return NumError("ParseUint", s, "value out of range");
  return n;
}

rt::Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n = 0;
  bool range = false;
  // Read at full width whatever `bits` is, because the narrower limit depends on the sign.
  if (!ReadUnsigned(digits, 64, &n, &range)) return NumError("ParseInt", s, "invalid syntax");
  // Negative numbers reach one further: with 8 bits the cutoff is 128, so 127 and -128 pass while
  // 128 and -129 do not.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (range || (!neg && n >= cutoff) || (neg && n > cutoff)) {
    return NumError("ParseInt", s, "value out of range");
  }
  // Negated while unsigned, because 2^63 has no positive int64_t; the wrapped result converts to
  // the lowest value.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

rt::Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  double v = 0;
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (EqualFold(body, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else if (IsDecimalFloat(body) || IsHexFloat(body)) {
    // strtod needs a terminating NUL, which a string_view does not promise.
    const std::string text(body);
    errno = 0;
    v = std::strtod(text.c_str(), nullptr);
    // The word forms of infinity were handled above, so an infinite result here means overflow, as
    // with "1e400".
    if (std::isinf(v)) return NumError("ParseFloat", s, "value out of range");
  } else {
    return NumError("ParseFloat", s, "invalid syntax");
  }
  return neg ? -v : v;
}

}  // namespace qx::config
