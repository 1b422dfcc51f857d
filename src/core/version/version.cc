/*
 * Turns version text into three numbers and back into the text a Version holds. The strict and the
 * lenient parser split at dots and share one check per part, and Normal then prints the numbers
 * without signs or leading zeros. Comparison parses the held text again and compares the padded
 * forms as strings.
 */
#include "core/version/version.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "rt/fmt.h"
#include "rt/panic.h"

namespace qx::version {
namespace {

using Numbers = std::array<int, 3>;

constexpr int kMaxPart = 9999;
// The number of digits in kMaxPart; with a longer part the padded texts would no longer sort in
// numeric order.
constexpr int kPadWidth = 4;

// Keeps empty pieces, so "1..3" gives "1", "" and "3", and an empty text gives one empty part. The
// views point into the caller's text.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A base-10 number that fits 32 bits, with an optional sign, in 0..9999.
std::optional<int> ParsePart(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked at each digit so that v cannot overflow on long input. The + 1 admits the magnitude
    // of the lowest int32; the range check below still refuses it.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < 0 || v > kMaxPart) return std::nullopt;
  return static_cast<int>(v);
}

rt::Error Invalid(std::string_view text) { return rt::Errorf("invalid version string '%s'", text); }

rt::Result<Numbers> ToArr(std::string_view text) {
  const std::vector<std::string_view> parts = SplitDots(text);
  if (parts.size() != 3) return Invalid(text);
  Numbers n{};
  for (size_t i = 0; i < 3; ++i) {
    const std::optional<int> v = ParsePart(parts[i]);
    if (!v) return Invalid(text);
    n[i] = *v;
  }
  return n;
}

// Cuts at the first character that is neither digit nor dot, and leaves absent parts at 0. Parts
// after the third are not checked, and an error quotes the shortened text.
rt::Result<Numbers> ToArrGeneric(std::string_view text) {
  const size_t cut = text.find_first_not_of("0123456789.");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  const std::vector<std::string_view> parts = SplitDots(text);
  Numbers n{};
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    const std::optional<int> v = ParsePart(parts[i]);
    if (!v) return Invalid(text);
    n[i] = *v;
  }
  return n;
}

std::string Normal(const Numbers& n) { return rt::Sprintf("%d.%d.%d", n[0], n[1], n[2]); }

}  // namespace

rt::Result<Version> New(std::string_view text) {
  rt::Result<Numbers> n = ToArr(text);
  if (!n.ok()) return n.error();
  return Version(Normal(n.value()));
}

rt::Result<Version> NewGeneric(std::string_view text) {
  rt::Result<Numbers> n = ToArrGeneric(text);
  if (!n.ok()) return n.error();
  return Version(Normal(n.value()));
}

Version Must(std::string_view text) {
  rt::Result<Version> v = New(text);
  if (!v.ok()) rt::RaisePanic(v.error().message());
  return v.value();
}

std::string Version::Padded() const {
  // A default Version holds empty text, which does not parse and so counts as three zeros.
  rt::Result<Numbers> parsed = ToArr(text_);
  const Numbers n = parsed.ok() ? parsed.value() : Numbers{};
  // Doubled percent signs survive this first pass, which yields "%04d.%04d.%04d".
  const std::string format = rt::Sprintf("%%0%dd.%%0%dd.%%0%dd", kPadWidth, kPadWidth, kPadWidth);
  return rt::Sprintf(format, n[0], n[1], n[2]);
}

int Compare(const Version& a, const Version& b) {
  const int c = a.Padded().compare(b.Padded());
  // compare promises only a sign, while LessThan and GreaterThan test for exactly -1 and 1.
  return c > 0 ? 1 : c < 0 ? -1 : 0;
}

bool Version::LessThan(const Version& other) const { return Compare(*this, other) == -1; }
bool Version::GreaterThan(const Version& other) const { return Compare(*this, other) == 1; }

}  // namespace qx::version
