/*
 * Parses URLs into their parts, prints them back, and splits or joins host:port text. ParseURL
 * works by cutting off the fragment, scheme and query, then the authority, with ValidUserinfo and
 * HostError checking pieces before they are stored. The host is kept as written, port and brackets
 * included, and Hostname and Port take it apart on demand. Parse failures go through ParseError,
 * which runs the input through Redacted before quoting it. The functions share no state.
 */
#include "xnet/url.h"

#include <cctype>

namespace qx::xnet {
namespace {

rt::Error ParseError(std::string_view raw, std::string_view reason) {
  return rt::Error::New("parse \"" + Redacted(raw) + "\": " + std::string(reason));
}

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    // '%' is allowed because escapes are decoded later, and '@' because ParseURL splits at the
    // last one, leaving earlier ones in the user information.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test runs first, so s[i + 1] and s[i + 2] are in range. "%41" gives 4 * 16 + 1 =
    // 65, 'A'; "%4" fails.
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
    i += 2;
  }
  return out;
}

// True for empty text, which is why "host:" with no port digits passes HostError.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the host part of an authority: bracketed IPv6 with an optional
// port, or a name/IPv4 with an optional numeric port.
std::optional<std::string> HostError(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) {
      return "invalid port \"" + std::string(rest) + "\" after host";
    }
    return std::nullopt;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!AllDigits(port.substr(1))) return "invalid port \"" + std::string(port) + "\" after host";
  }
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    // The cast keeps bytes above 0x7f from reading as negative, so they pass while a space does
    // not.
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == '"') {
      return "invalid character \"" + std::string(1, c) + "\" in host name";
    }
    if (c == '%' && (i + 2 >= host.size() || HexVal(host[i + 1]) < 0 || HexVal(host[i + 2]) < 0)) {
      return "invalid URL escape \"" + std::string(host.substr(i, 3)) + "\"";
    }
  }
  return std::nullopt;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    // "[::1]:1081" has its closing bracket at 4, so three characters from 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // In "[::1]" the last colon lies before the bracket and belongs to the address, so there is no
  // port.
  if (!h.empty() && h.front() == '[' && h.rfind(']') > colon) return "";
  std::string_view port = h.substr(colon + 1);
  return AllDigits(port) ? std::string(port) : "";
}

std::string URL::RequestURI() const {
  std::string uri = !opaque.empty() ? opaque : (path.empty() ? "/" : path);
  if (!raw_query.empty()) uri += "?" + raw_query;
  return uri;
}

std::string URL::String(bool redact) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else if (!scheme.empty() || !host.empty() || has_user) {
    out += "//";
    if (has_user && !redact) {
      out += username;
      // password is optional to keep "u:@h", an empty password, apart from "u@h", none at all.
      if (password) out += ":" + *password;
      out += "@";
    }
    out += host;
    out += path;
  } else {
    out += path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

rt::Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(raw, "net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = raw;
  // Cut before the query is looked for, so a '?' inside the fragment is not taken for the start of
  // one.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: letters first, then scheme characters, up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the user information and the first ':' in it ends the name: "u:p@ss@h"
    // gives user "u", password "p@ss", host "h". Splitting before decoding keeps an escaped colon
    // inside the name.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return ParseError(raw, "net/url: invalid userinfo");
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon));
      if (!user) return ParseError(raw, "invalid URL escape");
      u.has_user = true;
      u.username = *user;
      if (colon != std::string_view::npos) {
        auto pass = Unescape(userinfo.substr(colon + 1));
        if (!pass) return ParseError(raw, "invalid URL escape");
        u.password = *pass;
      }
      authority = authority.substr(at + 1);
    }
    if (auto err = HostError(authority)) return ParseError(raw, *err);
    u.host = std::string(authority);
  } else if (u.scheme.empty() && !rest.empty()) {
    // A relative reference: a colon before any "/" would read as a scheme.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(raw, "first path segment in URL cannot contain colon");
    }
  }
  u.path = std::string(rest);
  return u;
}

std::string Redacted(std::string_view raw) {
  size_t start = raw.find("//");
  if (start == std::string_view::npos) return std::string(raw);
  size_t end = raw.find_first_of("/?#", start + 2);
  std::string_view authority =
      raw.substr(start + 2, end == std::string_view::npos ? raw.npos : end - start - 2);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  return std::string(raw.substr(0, start + 2)) + std::string(raw.substr(start + 2 + at + 1));
}

// The port is returned unchecked, so "h:" gives an empty one and a caller that needs a number must
// test it. Unbracketed hosts may not hold a colon: "::1" fails with too many colons, as host and
// port cannot be told apart.
rt::Result<std::pair<std::string, std::string>> SplitNetAddr(std::string_view hostport) {
  auto fail = [&](const char* why) {
    return rt::Error::New("address " + std::string(hostport) + ": " + why);
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    // Start offsets that step over the legitimate pair of brackets, so the two searches below find
    // only stray ones.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hostport.substr(colon + 1)));
}

// host must come without brackets; "::1" and "80" give "[::1]:80".
std::string JoinNetAddr(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Unsigned, so that u >> 4 stays within 0 to 15 for bytes above 0x7f; 0xC3 becomes "%C3".
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      // A real plus sign falls to the last branch and becomes "%2B", so the two stay distinct.
      out += '+';
    } else {
      out += '%';
      out += kHexUpper[u >> 4];
      out += kHexUpper[u & 15];
    }
  }
  return out;
}

}  // namespace qx::xnet
