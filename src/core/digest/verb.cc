/*
 * Steps over whatever may precede the first word and returns a view into the caller's text, so the
 * result is valid only as long as that text.
 */
#include "core/digest/verb.h"

#include "core/digest/bytes.h"

namespace qx::digest {

std::string_view GetVerb(std::string_view d) {
  using internal::IsLower;
  using internal::IsSpace;
  const size_t n = d.size();
  size_t p = 0;
  // Most digests start with the verb itself.
  while (p < n && !IsLower(static_cast<uint8_t>(d[p]))) {
    if (n - p >= 3 && d.compare(p, 3, "/*!") == 0) {
      size_t end = d.find("*/", p + 2);
      if (end == std::string_view::npos) return {};
      p = end + 2;
    } else if (IsSpace(static_cast<uint8_t>(d[p]))) {
      ++p;
    } else if (d[p] == '(') {
      ++p;
    } else {
      break;
    }
  }
  if (p >= n) return {};
  size_t e = p;
  while (e < n && (IsLower(static_cast<uint8_t>(d[e])) || (e > p && d[e] == '_'))) ++e;
  // A word that runs into a non-ASCII byte is no verb: "sé" gives empty, not "s".
  if (e < n && static_cast<uint8_t>(d[e]) >= 0x7f) return {};
  return d.substr(p, e - p);
}

}  // namespace qx::digest
