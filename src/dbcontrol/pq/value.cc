#include "dbcontrol/pq/value.h"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <type_traits>

namespace qx::pq {
namespace {

// std::errc() on success; `*out` is only written then.
template <typename T>
std::errc FromChars(std::string_view v, T* out) {
  if constexpr (std::is_same_v<T, double>) {
    if (ParsePlainDouble(v, out)) return std::errc();
  }
  T x{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec == std::errc() && (end != v.data() + v.size() || v.empty()))
    ec = std::errc::invalid_argument;
  if (ec == std::errc()) *out = x;
  return ec;
}

template <typename T>
std::string ParseNumber(std::string_view v, std::string_view type, T* out) {
  const std::errc ec = FromChars(v, out);
  if (ec == std::errc::result_out_of_range) {
    return rt::Sprintf("converting %q to %s: value out of range", v, type);
  }
  if (ec != std::errc()) return rt::Sprintf("converting %q to %s: invalid syntax", v, type);
  return "";
}

// Reads exactly `n` ASCII digits at *pos and moves past them.
bool Digits(std::string_view v, size_t* pos, size_t n, int* out) {
  if (v.size() - *pos < n) return false;
  int x = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = v[*pos + i];
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  *pos += n;
  *out = x;
  return true;
}

bool Expect(std::string_view v, size_t* pos, char c) {
  if (*pos >= v.size() || v[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

bool ParsePlainDouble(std::string_view t, double* out) {
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') {  // most block counters read "0"
    *out = t[0] - '0';
    return true;
  }
  if (t.empty() || t.size() > 16) return false;
  // The mantissa and the power of ten are exact doubles, so one division
  // gives the correctly rounded value.
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  uint64_t m = 0;
  int digits = 0;
  int point = -1;
  for (const char c : t) {
    if (c >= '0' && c <= '9') {
      m = m * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
    } else if (c == '.' && point < 0) {
      point = digits;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 15) return false;
  if (point == 0 || point == digits) return false;  // ".5" and "5." go the long way
  const int fraction = point < 0 ? 0 : digits - point;
  *out = static_cast<double>(m) / kPowers[fraction];
  return true;
}

std::string ScanTimestamp(std::string_view v, Timestamp* out) {
  using namespace std::chrono;
  // Years after 9999 are written with more digits; "BC", "infinity" and
  // the other DateStyles are not read.
  size_t pos = 0, year_digits = 0;
  while (year_digits < v.size() && v[year_digits] >= '0' && v[year_digits] <= '9') ++year_digits;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0, os = 0;
  bool ok = year_digits >= 4 && year_digits <= 6 && Digits(v, &pos, year_digits, &y) &&
            Expect(v, &pos, '-') && Digits(v, &pos, 2, &mo) && Expect(v, &pos, '-') &&
            Digits(v, &pos, 2, &d) && (Expect(v, &pos, ' ') || Expect(v, &pos, 'T')) &&
            Digits(v, &pos, 2, &h) && Expect(v, &pos, ':') && Digits(v, &pos, 2, &mi) &&
            Expect(v, &pos, ':') && Digits(v, &pos, 2, &s);
  int64_t micros = 0;
  if (ok && Expect(v, &pos, '.')) {
    int n = 0;
    for (; pos < v.size() && v[pos] >= '0' && v[pos] <= '9'; ++pos, ++n) {
      if (n < 6) micros = micros * 10 + (v[pos] - '0');
    }
    ok = n > 0;
    for (; n < 6; ++n) micros *= 10;
  }
  int sign = 0;
  if (ok && pos < v.size()) sign = v[pos] == '+' ? 1 : v[pos] == '-' ? -1 : 0;
  ok = ok && sign != 0 && (++pos, Digits(v, &pos, 2, &oh));
  if (ok && Expect(v, &pos, ':')) {
    ok = Digits(v, &pos, 2, &om);
    if (ok && Expect(v, &pos, ':')) ok = Digits(v, &pos, 2, &os);
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  ok = ok && pos == v.size() && date.ok() && h < 24 && mi < 60 && s < 60 && oh < 16 && om < 60 &&
       os < 60;
  if (!ok) return rt::Sprintf("converting %q to timestamp: invalid syntax", v);
  const auto local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros);
  const seconds offset = sign * (hours(oh) + minutes(om) + seconds(os));
  // A Timestamp spans a few centuries only (1677 to 2262): anything else
  // would overflow it.
  const auto at = local - offset;
  if (at < time_point_cast<microseconds>(Timestamp::min()) ||
      at > time_point_cast<microseconds>(Timestamp::max())) {
    return rt::Sprintf("converting %q to timestamp: value out of range", v);
  }
  *out = time_point_cast<Timestamp::duration>(at);
  return "";
}

std::string ScanBool(std::string_view v, bool* out) {
  // The server writes "t" and "f"; the other spellings are those people
  // write in queries that return booleans as text.
  for (std::string_view t : {"t", "true", "1", "T", "TRUE", "True"}) {
    if (v == t) {
      *out = true;
      return "";
    }
  }
  for (std::string_view f : {"f", "false", "0", "F", "FALSE", "False"}) {
    if (v == f) {
      *out = false;
      return "";
    }
  }
  return rt::Sprintf("converting %q to bool: invalid syntax", v);
}

bool Dest::StoreOther(std::string_view v, bool null, std::string* why) const {
  // The kinds the scan loops meet most, each as its Convert would store it;
  // a failure leaves the target as it was, and Convert then says why.
  if (!null) {
    switch (kind_) {
      case Kind::kString:
        static_cast<std::string*>(target_)->assign(v);
        return true;
      case Kind::kDouble:
        if (FromChars(v, static_cast<double*>(target_)) == std::errc()) return true;
        break;
      case Kind::kInt64:
        if (FromChars(v, static_cast<int64_t*>(target_)) == std::errc()) return true;
        break;
      case Kind::kStringView:
      case Kind::kOther:
        break;
    }
  }
  *why = fn_(target_, v, null);
  return why->empty();
}

std::string ScanDouble(std::string_view v, double* out) { return ParseNumber(v, "float64", out); }
std::string ScanInt64(std::string_view v, int64_t* out) { return ParseNumber(v, "int64", out); }
std::string ScanUint64(std::string_view v, uint64_t* out) { return ParseNumber(v, "uint64", out); }

}  // namespace qx::pq
