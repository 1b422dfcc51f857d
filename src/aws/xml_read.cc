/*
 * Converts child elements of an XML reply to typed values and formats times as text. The typed
 * readers go through XMLText and turn a failed conversion into an absent value, so callers can't
 * tell missing from malformed.
 */
#include "aws/xml_read.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "aws/imds.h"

namespace qx::aws {

// An element that is present but empty gives an empty string, not an absent value.
std::optional<std::string> XMLText(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.child_value());
}

std::optional<int64_t> XMLInt(pugi::xml_node parent, const char* name) {
  auto t = XMLText(parent, name);
  // strtoll reads an empty text as 0 with `end` on the terminator, so it has to be rejected here.
  if (!t || t->empty()) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would spoil
  // the test below. Trailing characters, as in "12a", are rejected through `end`.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> XMLDouble(pugi::xml_node parent, const char* name) {
  auto t = XMLText(parent, name);
  if (!t || t->empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t->c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return v;
}

std::optional<bool> XMLBool(pugi::xml_node parent, const char* name) {
  auto t = XMLText(parent, name);
  if (!t) return std::nullopt;
  if (*t == "true") return true;
  if (*t == "false") return false;
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> XMLTime(pugi::xml_node parent,
                                                             const char* name) {
  auto t = XMLText(parent, name);
  if (!t) return std::nullopt;
  auto parsed = ParseISO8601(*t);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

std::string FormatISO8601(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace qx::aws
