// URLs as the agent's options and environment write them.
//
// Parse splits "scheme://userinfo@host:port/path?query" the way the
// platform's URL parser does: the scheme is taken only when it is made of
// scheme characters and is returned in lower case; a text without one (or
// "host:port") is not rejected here, callers judge the scheme. Errors read
// `parse "<url>": <reason>` with any password in the URL masked.
//
// Redacted removes the user information from a URL text, so logs and error
// messages never show a proxy or backend password.
#ifndef QX_XNET_URL_H_
#define QX_XNET_URL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rt/error.h"

namespace qx::xnet {

struct URL {
  std::string scheme;  // lower case, "" when none
  std::string opaque;  // the rest after "scheme:" when it does not start with "/"
  bool has_user = false;
  std::string username;
  std::optional<std::string> password;
  std::string host;  // host or host:port, IPv6 in brackets
  std::string path;
  std::string raw_query;

  // Host without port and brackets.
  std::string Hostname() const;
  // Port text, "" when none.
  std::string Port() const;
  // Path and query as sent in a request line ("/" when empty).
  std::string RequestURI() const;
  // The URL text; with `redact` the user information is left out.
  std::string String(bool redact = false) const;
};

rt::Result<URL> ParseURL(std::string_view raw);

// `raw` with any "userinfo@" of its authority removed; texts that are no
// URL come back unchanged.
std::string Redacted(std::string_view raw);

// Splits "host:port", "[v6]:port" (the platform's rules and error texts:
// "address x: missing port in address" and the like).
rt::Result<std::pair<std::string, std::string>> SplitNetAddr(std::string_view hostport);
// "host:port", with brackets around hosts holding a colon.
std::string JoinNetAddr(std::string_view host, std::string_view port);

// Query escaping: letters, digits and "-_.~" kept, blank as "+", the rest %XX.
std::string QueryEscape(std::string_view s);

}  // namespace qx::xnet

#endif  // QX_XNET_URL_H_
