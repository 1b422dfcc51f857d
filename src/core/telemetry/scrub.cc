/*
 * Builds cleaned names in one pass over the bytes, deciding from a neighbouring byte when a run
 * collapses to one character.
 */
#include "core/telemetry/scrub.h"

namespace qx::telemetry {

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + ('a' - 'A')));
    } else if (!out.empty() && out.back() != '_') {
      // Looking at the last byte written merges runs and drops leading ones: "a-_-b" gives "a_b",
      // while "abc!" keeps its trailing '_'.
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!is_digit(s[i])) {
      out.push_back(s[i]);
    } else if (i + 1 == s.size() || !is_digit(s[i + 1])) {
      // Only the last digit of a run writes the mark.
      out.push_back('?');
    }
  }
  return out;
}

}  // namespace qx::telemetry
