/*
 * Turns nanosecond counts into text such as "1m0s" and back. Formatting fills a fixed buffer from
 * its end towards its start: the unit goes in first, then FmtFrac writes the fraction and hands
 * the whole part on to FmtInt. Parsing walks the text left to right, one number and unit per
 * round, and adds up an unsigned magnitude whose sign is applied last. Working on unsigned
 * magnitudes in both directions is what lets the most negative duration through.
 */
#include "rt/duration.h"

#include <cstdint>

#include "rt/fmt.h"
#include "rt/utf8.h"

namespace qx::rt {

namespace {

// Writes v/10^prec's fraction (".123", trailing zeros dropped) before `w` in
// buf; returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come out lowest first, so nothing is written until the first non-zero one: v = 1500
  // with prec 3 skips two zeros, writes "5", then the point, and leaves 1 in *rest.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero, and "1m0s" needs its 0.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

// Quoting as the time package's own errors do: bytes outside printable
// ASCII as \xNN (a whole rune's bytes at a time), '"' and '\\' escaped.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // An undecodable byte counts alone.
      size_t n = DecodeUtf8(s.substr(i)).second;
      for (size_t j = 0; j < n; ++j) {
        unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
      i += n;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating n itself would overflow for INT64_MIN; unsigned wrap-around gives 2^63.
  if (neg) u = 0 - u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The buffer fills backwards, so the last byte of the two-byte µ goes in first.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine fraction digits leave whole seconds in u. With 330 s, 330 % 60 writes "30" and 330 / 60
    // leaves 5 minutes.
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Once a minute is reached, the smaller units stay even at zero: 3600 s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  // Magnitudes up to 2^63 are kept, so the most negative duration parses.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is stripped, so "-0" and "+0" pass too; "00" does not and ends as a
  // missing unit.
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 stays within 64 bits; the second check catches a
      // last digit that goes past 2^63.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    text.remove_prefix(i);
    // Fraction: digits past what fits are read and dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t j = 0;
      bool over = false;
      for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) {
        if (over) continue;
        // scale grows only with the digits kept, so f / scale remains the fraction read so far.
        if (f > (kLimit - 1) / 10) {
          over = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(text[j] - '0');
        if (y > kLimit) {
          over = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      text.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < text.size() && text[k] != '.' && !(text[k] >= '0' && text[k] <= '9')) ++k;
    if (k == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    std::string_view unit = text.substr(0, k);
    text.remove_prefix(k);
    uint64_t mult = 0;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000ULL;
    } else if (unit == "m") {
      mult = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      mult = 3600ULL * 1000000000ULL;
    } else {
      return Error::New("time: unknown unit " + TimeQuote(unit) + " in duration " +
                        TimeQuote(orig));
    }
    // Dividing the limit avoids an overflowing product: for hours, v may be at most 2562047.
    if (v > kLimit / mult) return invalid();
    v *= mult;
    // For "1.5h", f is 5 and scale is 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns, half an hour.
    if (f > 0) {
      // In floating point, to be exact to the nanosecond for fractions of
      // hours.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // A total of 2^63 wraps to itself and becomes INT64_MIN. The positive side ends one lower, so
  // its tighter check has to come after this return.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace qx::rt
