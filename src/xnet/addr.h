// Address helpers: parsing and normalising literal "address:port" texts.
//
// Equal endpoints must compare equal as texts, so every helper writes the
// normal form: "a.b.c.d:port" for IPv4 and "[v6]:port" for IPv6. An IPv6
// address that maps an IPv4 address is always taken in its 4-byte form.
// The helpers never log and never report errors: failure is "", 0, an empty
// IP or an empty list. All are pure functions except GetOrResolveBindStr,
// which asks the system resolver. Thread-safe.
#ifndef QX_XNET_ADDR_H_
#define QX_XNET_ADDR_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::xnet {

// A literal IP address: 4 bytes (IPv4), 16 bytes (IPv6) or none (size 0).
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;

  bool empty() const { return size == 0; }
  // Dotted quad for IPv4, canonical compressed form (no brackets) for IPv6,
  // "" for none.
  std::string String() const;
  friend bool operator==(const IP& a, const IP& b) {
    return a.size == b.size && a.bytes == b.bytes;
  }
};

// The literal address in `text` (optionally in brackets), or an empty IP.
IP GetIP(std::string_view text);
// GetIP(text).String().
std::string GetIPStr(std::string_view text);

// Address and port of a literal "address:port" text; empty IP and 0 on failure.
std::pair<IP, uint16_t> GetIPandPort(std::string_view text);
// The same with the address in text form; "" and 0 on failure.
std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text);

// The normal form of a listen address; accepts host "0" as the IPv6
// unspecified address ("0:5432" gives "[::]:5432"). "" on failure.
std::string GetBindStr(std::string_view text);

// Host and port of "host:port" (host may be a name or a bracketed IPv6
// address); "" and 0 on failure.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);

// GetBindStr(text) as a one-element list when it is a literal address;
// otherwise the host name resolved into listen addresses in the resolver's
// order (duplicates kept). Empty when the text is malformed or the name does
// not resolve.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace qx::xnet

#endif  // QX_XNET_ADDR_H_
