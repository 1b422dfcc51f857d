/*
 * Turns the proxy variables and one request URL into a proxy URL or a decision to connect
 * directly. EnvProxyFromEnvironment copies the variables into a plain struct, and ProxyForURL
 * works from that struct, so a snapshot can be reused without reading the environment again. It
 * picks the proxy text by scheme, fills in the default port, asks UseProxy whether the host is
 * excluded, and parses the text last, so a malformed proxy goes unreported when the request is
 * direct anyway.
 */
#include "xnet/env_proxy.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "rt/fmt.h"
#include "xnet/addr.h"

namespace qx::xnet {
namespace {

// An empty upper-case variable counts as unset: with HTTP_PROXY empty and http_proxy set to p:80,
// the result is p:80.
std::string GetEnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lower);
  return v == nullptr ? "" : v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsLoopback(const IP& ip) {
  if (ip.size == 4) return ip.bytes[0] == 127;
  if (ip.size == 16) {
    for (int i = 0; i < 15; ++i) {
      if (ip.bytes[i] != 0) return false;
    }
    return ip.bytes[15] == 1;
  }
  return false;
}

// Compares whole bytes, then the high bits of the last one: for 20 bits, bytes 0 and 1 are masked
// with 0xff, byte 2 with 0xf0, and the loop ends. Zero or negative bits match every address of the
// same size, so the caller checks the range first.
bool InNetwork(const IP& ip, const IP& net, int bits) {
  if (ip.size != net.size) return false;
  for (int i = 0; i < ip.size && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// False when `host` (lower case) and `port` are excluded by the list.
bool UseProxy(std::string_view no_proxy, const std::string& host, const std::string& port) {
  if (host == "localhost") return false;
  IP ip = GetIP(host);
  if (!ip.empty() && IsLoopback(ip)) return false;
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string p = Lower(TrimSpace(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") return false;
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      IP net = GetIP(std::string_view(p).substr(0, slash));
      std::string bits_text = p.substr(slash + 1);
      bool v4 = p.substr(0, slash).find(':') == std::string::npos;
      // Three digits at most keep std::stoi from throwing. An entry that fails these tests is read
      // as a name below.
      if (!net.empty() && !bits_text.empty() && bits_text.size() <= 3 &&
          bits_text.find_first_not_of("0123456789") == std::string::npos) {
        int bits = std::stoi(bits_text);
        // A network spelled in IPv6 form but held as four bytes counts its prefix from 128: /104
        // becomes 8, while /90 becomes -6 and matches nothing.
        if (!v4 && net.size == 4) bits -= 96;
        if (bits >= 0 && bits <= (v4 ? 32 : 128) && !ip.empty() && InNetwork(ip, net, bits)) {
          return false;
        }
        continue;
      }
    }
    std::string phost = p;
    std::string pport;
    if (auto hp = SplitNetAddr(p); hp.ok()) {
      if (hp->first.empty()) continue;
      phost = hp->first;
      pport = hp->second;
    }
    if (IP pip = GetIP(phost); !pip.empty()) {
      if (!ip.empty() && pip == ip && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.substr(0, 2) == "*.") phost = phost.substr(1);
    bool match_host = false;
    // A plain name gains a dot so that example.com covers a.example.com but not notexample.com;
    // match_host then lets the bare name match too.
    if (phost.front() != '.') {
      match_host = true;
      phost = "." + phost;
    }
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (match_host && host == phost.substr(1))) && (pport.empty() || pport == port)) {
      return false;
    }
  }
  return true;
}

}  // namespace

EnvProxyConfig EnvProxyFromEnvironment() {
  return EnvProxyConfig{GetEnvAny("HTTP_PROXY", "http_proxy"),
                        GetEnvAny("HTTPS_PROXY", "https_proxy"), GetEnvAny("NO_PROXY", "no_proxy")};
}

rt::Result<std::optional<URL>> ProxyForURL(const EnvProxyConfig& config, const URL& target) {
  std::string proxy;
  std::string port = target.Port();
  if (target.scheme == "https") {
    proxy = config.https_proxy;
    // Filled in so that an exclusion such as name:443 matches a URL without a port.
    if (port.empty()) port = "443";
  } else if (target.scheme == "http") {
    proxy = config.http_proxy;
    if (port.empty()) port = "80";
  }
  if (proxy.empty()) return std::optional<URL>();
  if (!UseProxy(config.no_proxy, Lower(target.Hostname()), port)) return std::optional<URL>();
  auto u = ParseURL(proxy);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) {
    // A bare "host:port" is an HTTP proxy.
    if (auto with_scheme = ParseURL("http://" + proxy); with_scheme.ok()) {
      return std::optional<URL>(*with_scheme);
    }
  }
  if (!u.ok()) {
    return rt::Error::New("invalid proxy address " + rt::Quote(Redacted(proxy)) + ": " +
                          u.error().message());
  }
  return std::optional<URL>(*u);
}

}  // namespace qx::xnet
