/*
 * Turns address texts into one normal form so that equal endpoints give equal strings. Literal
 * texts go through ParseAddrPort, which cuts off the port, and GetIP, which reads the address into
 * an IP; IP::String and JoinHostPort write the result back. The public functions differ mainly in
 * how they report failure and whether host "0" is accepted. GetOrResolveBindStr tries the literal
 * path first and asks the resolver only when that yields nothing, then sends the resolved
 * addresses through the same normalisation. There is no shared mutable state.
 */
#include "xnet/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

namespace qx::xnet {
namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IP FromV6Bytes(const uint8_t* b) {
  IP ip;
  if (std::memcmp(b, kV4InV6Prefix, sizeof kV4InV6Prefix) == 0) {
    std::memcpy(ip.bytes.data(), b + 12, 4);
    ip.size = 4;
  } else {
    std::memcpy(ip.bytes.data(), b, 16);
    ip.size = 16;
  }
  return ip;
}

// A literal address without brackets.
IP ParseLiteral(std::string_view text) {
  // inet_pton wants a terminated string; literal addresses are short.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return IP{};
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  // IPv6 is parsed into a buffer of its own because FromV6Bytes may keep just the last 4 bytes of
  // it.
  uint8_t v6[16];
  if (inet_pton(AF_INET6, buf, v6) == 1) return FromV6Bytes(v6);
  return IP{};
}

// A decimal port 0..65535, digits only.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v at or below 65535 * 10 + 9 = 655359, so a long run of
    // digits can't overflow. Leading zeros are accepted: "0080" gives 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Returns at least one part and keeps empty ones, so "a:" split at ":" gives "a" and "". The parts
// are views into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::optional<std::pair<IP, uint16_t>> ParseAddrPort(std::string_view text, bool allow_zero_host) {
  // The one valid text of 3 characters is a zero host with a one-digit port, such as "0:1". The
  // check also guarantees that text.front() has a character to read.
  if (text.size() < 4 && !(allow_zero_host && text.size() == 3)) return std::nullopt;
  std::string_view host;
  std::string_view port;
  bool zero_host = false;
  if (text.front() == '[') {
    // Exactly two parts are required: "[::1]5432" gives one and "[::1]:1]:2" gives three, so both
    // fail.
    auto parts = Split(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2 || parts[1].empty()) return std::nullopt;
    host = parts[0];
    port = parts[1];
  } else {
    auto parts = Split(text, ":");
    if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
      host = parts[0];
      port = parts[1];
    } else if (parts.size() == 2 && allow_zero_host && parts[0] == "0" && !parts[1].empty()) {
      zero_host = true;
      port = parts[1];
    } else if (parts.size() > 2) {
      // An IPv6 address without brackets: the port follows the last colon.
      size_t last = text.rfind(':');
      // "::1:5432" gives host "::1" and port 5432. "fe80::1" gives host "fe80:", which GetIP then
      // rejects.
      host = text.substr(0, last);
      port = text.substr(last + 1);
    } else {
      return std::nullopt;
    }
  }
  auto p = ParsePort(port);
  if (!p) return std::nullopt;
  IP ip;
  if (zero_host) {
    ip.size = 16;  // the IPv6 unspecified address: all zero bytes
  } else {
    ip = GetIP(host);
    if (ip.empty()) return std::nullopt;
  }
  return std::make_pair(ip, *p);
}

std::string JoinHostPort(const std::string& addr, uint16_t port) {
  // A colon occurs just in the IPv6 form, where brackets are needed to tell the address from the
  // port.
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + std::to_string(port);
  return addr + ":" + std::to_string(port);
}

std::string FormatV6(const IP& ip) {
  uint16_t words[8];
  for (int i = 0; i < 8; ++i)
    words[i] = static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  // The longest run of two or more zero words is written as "::" (the first
  // one on a tie), as RFC 5952 asks.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the first run on a tie: for 2001:db8:0:0:1:0:0:1 the runs at
    // words 2 and 5 both have length 2, and word 2 wins. A single zero word never qualifies and is
    // written as "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i skips the last word of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" no further colon is added, so ::1 doesn't come out as ":::1".
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", words[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::string IP::String() const {
  if (size == 4) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  }
  if (size == 16) return FormatV6(*this);
  return "";
}

IP GetIP(std::string_view text) {
  if (text.size() < 2) return IP{};
  if (text.front() == '[') {
    // An opening bracket needs its closing one. "[]" passes here but leaves an empty text, which
    // ParseLiteral refuses.
    if (text.back() != ']') return IP{};
    text = text.substr(1, text.size() - 2);
  }
  return ParseLiteral(text);
}

std::string GetIPStr(std::string_view text) { return GetIP(text).String(); }

std::pair<IP, uint16_t> GetIPandPort(std::string_view text) {
  auto r = ParseAddrPort(text, false);
  if (!r) return {IP{}, 0};
  return *r;
}

std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text) {
  auto r = ParseAddrPort(text, false);
  if (!r) return {"", 0};
  return {r->first.String(), r->second};
}

std::string GetBindStr(std::string_view text) {
  auto r = ParseAddrPort(text, true);
  if (!r) return "";
  return JoinHostPort(r->first.String(), r->second);
}

std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  // The last colon is the separator, so the colons inside a bracketed IPv6 host stay with the
  // host.
  size_t sep = text.rfind(':');
  if (sep == std::string_view::npos || sep == 0 || sep == text.size() - 1) return {"", 0};
  std::string_view host = text.substr(0, sep);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  auto port = ParsePort(text.substr(sep + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  // Literals, including "0:5432", return here without touching the resolver.
  if (std::string bind = GetBindStr(text); !bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN];
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, src, buf, sizeof buf) == nullptr) continue;
    // Passing the resolver's address through GetIPStr gives it the same form as a literal, with
    // mapped IPv4 addresses reduced to dotted quads.
    std::string addr = GetIPStr(buf);
    if (addr.empty()) continue;
    out.push_back(JoinHostPort(addr, port));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace qx::xnet
