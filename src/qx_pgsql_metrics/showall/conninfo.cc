/*
 * Replaces passwords in connection strings and leaves the rest of the text as it was. MaskConninfo
 * chooses the reader by prefix: MaskURI for the two URI schemes, MaskKeyValues for all other text.
 * Both copy the input piece by piece and return nothing when they cannot follow it, and
 * MaskConninfo then masks the whole value, so that unread text is not passed on.
 */
#include "qx_pgsql_metrics/showall/conninfo.h"

#include <optional>

namespace qx::showall {

namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Key/value form, as libpq reads it; nothing when it does not parse.
std::optional<std::string> MaskKeyValues(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Remembering where the blanks begin lets them be copied along with the key, which keeps the
    // original spacing.
    const size_t start = i;
    while (i < s.size() && Blank(s[i])) ++i;
    if (i == s.size()) {
      out.append(s.substr(start));
      break;
    }
    const size_t key_start = i;
    while (i < s.size() && !Blank(s[i]) && s[i] != '=') ++i;
    const std::string_view key = s.substr(key_start, i - key_start);
    while (i < s.size() && Blank(s[i])) ++i;
    // In "host h" the key is followed by 'h' instead of '=', so the text does not parse.
    if (key.empty() || i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    while (i < s.size() && Blank(s[i])) ++i;
    const size_t value_start = i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // A backslash takes the next character with it, so the \' in 'a \'b c' does not end the
        // value.
        if (s[i] == '\\' && i + 1 < s.size()) {
          i += 2;
        } else if (s[i++] == '\'') {
          closed = true;
          break;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && !Blank(s[i])) i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
    }
    out.append(s.substr(start, value_start - start));
    // The whole key must match, so "passfile" keeps its value.
    if (key == "password") {
      out.append(kMasked);
    } else {
      out.append(s.substr(value_start, i - value_start));
    }
  }
  return out;
}

std::optional<std::string> MaskURI(std::string_view s, size_t scheme_len) {
  std::string out(s.substr(0, scheme_len));
  std::string_view rest = s.substr(scheme_len);
  const size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' ends the user part, so in "r:a@b@h" the password is "a@b" and is masked whole.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (const size_t colon = user.find(':'); colon != std::string_view::npos) {
      out.append(user.substr(0, colon + 1)).append(kMasked);
    } else {
      out.append(user);
    }
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  const size_t q = tail.find('?');
  out.append(tail.substr(0, q));
  if (q == std::string_view::npos) return out;
  out.push_back('?');
  std::string_view params = tail.substr(q + 1);
  if (params.empty()) return out;
  bool first = true;
  for (;;) {
    const size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (!first) out.push_back('&');
    first = false;
    const size_t eq = param.find('=');
    // A parameter without '=', an empty one between two '&' included, makes the URI unreadable.
    if (eq == std::string_view::npos) return std::nullopt;
    out.append(param.substr(0, eq + 1));
    out.append(param.substr(0, eq) == "password" ? kMasked : param.substr(eq + 1));
    if (amp == std::string_view::npos) break;
  }
  return out;
}

}  // namespace

bool IsConninfoSetting(std::string_view name) { return name.ends_with("conninfo"); }

std::string MaskConninfo(std::string_view value) {
  if (value.empty()) return std::string();
  std::optional<std::string> masked;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (value.starts_with(scheme)) {
      masked = MaskURI(value, scheme.size());
      return masked ? *masked : std::string(kMasked);
    }
  }
  masked = MaskKeyValues(value);
  return masked ? *masked : std::string(kMasked);
}

}  // namespace qx::showall
