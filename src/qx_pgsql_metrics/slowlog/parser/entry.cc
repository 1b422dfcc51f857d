/*
 * Takes a log entry apart into views and converts time and duration texts into exact values.
 * MatchEntry does the splitting, StartsWithDateTime recognises the start of an entry and also
 * guards ParseLogTime, and ParseMillis works on digits alone. Failure is reported through kOther,
 * false or an empty optional. The one thing shared between calls is the compiled pattern, which
 * does not change.
 */
#include "qx_pgsql_metrics/slowlog/parser/entry.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace qx::parser {

namespace {

// One pattern for both kinds, anchored at the start. Every group is
// delimited by a byte it cannot hold, so RE2 can match it in one pass.
// The spaces after "statement:" and "duration:" are checked by the caller.
const re2::RE2& EntryPattern() {
  // Built on first use, which C++ makes safe across threads, and never freed, so it stays usable
  // during shutdown.
  static const re2::RE2* re = [] {
    re2::RE2::Options opts;
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return new re2::RE2(
        R"(([0-9]{4}-[0-9]{2}-[0-9]{2}\s[0-9]{2}:[0-9]{2}:[0-9]{2})\s+UTC:([^(]*)\(([^:)]*)\):)"
        R"(([^@]*)@([^:]*):\[([^\]]*)\]:LOG:\s+(statement|duration):(.*))",
        opts);
  }();
  return *re;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Expects digits only and checks nothing; callers test the shape first and pass at most four
// digits, so v cannot overflow.
int Num(std::string_view s, size_t pos, size_t len) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// 2000 and 2024 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

// The views point into the caller's text, which must outlive the returned Entry.
Entry MatchEntry(std::string_view entry) {
  Entry e;
  re2::StringPiece m[9];  // the whole match, then the groups
  if (!EntryPattern().Match(re2::StringPiece(entry.data(), entry.size()), 0, entry.size(),
                            re2::RE2::ANCHOR_START, m, 9)) {
    return e;
  }
  const re2::StringPiece* g = m + 1;
  std::string_view rest(g[7].data(), g[7].size());
  // "statement:" and "duration:" are followed by at least one space.
  if (rest.empty() || !IsSpace(rest[0])) return e;
  auto sv = [](const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); };
  // "statement" has nine letters and "duration" eight, so the length alone tells them apart.
  e.kind = g[6].size() == 9 ? EntryKind::kStatement : EntryKind::kDuration;
  e.time = sv(g[0]);
  e.host = sv(g[1]);
  e.port = sv(g[2]);
  e.user = sv(g[3]);
  e.db = sv(g[4]);
  e.pid = sv(g[5]);
  e.rest = rest;
  return e;
}

bool StartsWithDateTime(std::string_view s) {
  if (s.size() < 19) return false;
  // A 'd' stands for a digit and a space for any whitespace, like \s in the entry pattern; other
  // characters must match exactly. Text after the first 19 bytes is ignored.
  static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
  for (size_t i = 0; i < 19; ++i) {
    char want = kShape[i];
    if (want == 'd' ? !IsDigit(s[i]) : want == ' ' ? !IsSpace(s[i]) : s[i] != want) return false;
  }
  return true;
}

std::optional<ts::TimePoint> ParseLogTime(std::string_view s) {
  if (s.size() != 19 || !StartsWithDateTime(s)) return std::nullopt;
  int y = Num(s, 0, 4), mo = Num(s, 5, 2), d = Num(s, 8, 2);
  int h = Num(s, 11, 2), mi = Num(s, 14, 2), sec = Num(s, 17, 2);
  // The month is tested before DaysInMonth runs, because that function indexes its table with m -
  // 1. A leap second, written as 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  sys_days day = year_month_day(year(y), month(static_cast<unsigned>(mo)),
                                std::chrono::day(static_cast<unsigned>(d)));
  return time_point_cast<ts::TimePoint::duration>(day + hours(h) + minutes(mi) + seconds(sec));
}

// Works on the digits as text, because a double cannot hold most decimal fractions exactly. For
// "0.731" the significant digits are 731 and the shift is 6 - 3 = 3, which gives 731000 ns.
std::optional<rt::Duration> ParseMillis(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // The digits without the point, and how many of them follow it.
  std::string_view digits_before, digits_after;
  size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  digits_before = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    digits_after = s.substr(start, i - start);
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (digits_before.empty() && digits_after.empty()) return std::nullopt;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    start = i;
    while (i < s.size() && IsDigit(s[i])) {
      // Stops growing at 100000 or above, so exp stays below 1000000 and cannot overflow; further
      // digits are still consumed.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exp = -exp;
  }
  // Trailing text is refused, so a unit such as " ms" must be removed beforehand.
  if (i != s.size()) return std::nullopt;

  // Nanoseconds are the milliseconds' digits shifted six places left.
  std::string all;
  all.reserve(digits_before.size() + digits_after.size());
  all.append(digits_before).append(digits_after);
  size_t first = all.find_first_not_of('0');
  // Tested before the sign, so "-0.0" gives zero while "-1" gives nothing.
  if (first == std::string::npos) return rt::Duration(0);  // zero, of either sign
  if (negative) return std::nullopt;
  std::string_view sig = std::string_view(all).substr(first);
  // Each digit after the point uses up one of the six places and the exponent adds its own:
  // "1500.2" shifts 15002 by 5, "1e3" shifts 1 by 9.
  int64_t shift = 6 + exp - static_cast<int64_t>(digits_after.size());
  if (shift < 0) {
    // Digits finer than a nanosecond are cut off: "0.1234567" has shift -1, loses its 7 and gives
    // 123456 ns. If no digit remains, the result is zero.
    auto cut = static_cast<uint64_t>(-shift);
    if (cut >= sig.size()) return rt::Duration(0);
    sig.remove_suffix(cut);
    shift = 0;
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : sig) {
    auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot exceed the signed 64-bit maximum.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // v is at least 1 here because leading zeros were removed, so even a huge exponent fails the
  // limit within 19 rounds instead of looping for long.
  for (int64_t k = 0; k < shift; ++k) {
    if (v > kMax / 10) return std::nullopt;
    v *= 10;
  }
  return rt::Duration(static_cast<int64_t>(v));
}

}  // namespace qx::parser
