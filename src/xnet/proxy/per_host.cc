/*
 * Chooses between two dialers for each destination by matching its host against a bypass list.
 * AddFromString sorts the list items into networks, addresses, zones and host names;
 * DialerForRequest searches those, and Dial splits off the host, asks it for a dialer and forwards
 * the address unchanged. The lists are plain vectors without a lock, so they must be filled before
 * dials start. Names are compared case-sensitively.
 */
#include <cctype>

#include "xnet/proxy/proxy.h"

namespace qx::proxy {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

rt::Result<std::unique_ptr<xnet::Conn>> PerHost::Dial(std::string_view network,
                                                      std::string_view address) {
  auto hp = xnet::SplitNetAddr(address);
  if (!hp.ok()) return hp.error();
  return DialerForRequest(hp->first)->Dial(network, address);
}

// The returned pointer is borrowed: def_ and bypass_ own the dialers, so it stays valid while this
// PerHost lives. A host that parses as an address is tested against networks and addresses alone,
// never against names.
Dialer* PerHost::DialerForRequest(std::string_view host) const {
  xnet::IP ip = xnet::GetIP(host);
  if (!ip.empty()) {
    for (const auto& net : bypass_networks_) {
      if (net.ip.size != ip.size) continue;
      int bits = net.bits;
      bool match = true;
      for (int i = 0; i < ip.size && bits > 0; ++i, bits -= 8) {
        // A /12 takes two rounds: mask 0xff with 12 bits left, then 0xff << 4, cut to 0xf0, with 4
        // left. With /0 the loop body never runs, so every address of that size matches.
        uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((ip.bytes[i] & mask) != (net.ip.bytes[i] & mask)) {
          match = false;
          break;
        }
      }
      if (match) return bypass_.get();
    }
    for (const auto& b : bypass_ips_) {
      if (b == ip) return bypass_.get();
    }
    return def_.get();
  }
  for (const auto& zone : bypass_zones_) {
    // Zones are stored with their leading dot: ".inner.lan" matches "a.inner.lan" as a suffix and
    // "inner.lan" through substr(1), but not "xinner.lan".
    if (HasSuffix(host, zone) || host == std::string_view(zone).substr(1)) return bypass_.get();
  }
  for (const auto& h : bypass_hosts_) {
    if (host == h) return bypass_.get();
  }
  return def_.get();
}

void PerHost::AddFromString(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item.find('/') != std::string_view::npos) {
      size_t slash = item.find('/');
      std::string_view bits_text = item.substr(slash + 1);
      xnet::IP ip = xnet::GetIP(item.substr(0, slash));
      // Only plain addresses make networks (no brackets).
      if (ip.empty() || item.front() == '[' || bits_text.empty() || bits_text.size() > 3) continue;
      int bits = 0;
      bool ok = true;
      for (char c : bits_text) {
        if (c < '0' || c > '9') ok = false;
        bits = bits * 10 + (c - '0');
      }
      // An IPv4 network keeps its 4-byte form even when written as ::ffff:a.b.c.d.
      bool v4_text = item.substr(0, slash).find(':') == std::string_view::npos;
      if (!ok || bits > (v4_text ? 32 : 128)) continue;
      if (!v4_text && ip.size == 4) {
        // An IPv4-mapped IPv6 network: its prefix covers the 12 mapping bytes.
        if (bits < 96) continue;
        bits -= 96;
      }
      bypass_networks_.push_back({ip, bits});
      continue;
    }
    if (xnet::IP ip = xnet::GetIP(item); !ip.empty() && item.front() != '[') {
      bypass_ips_.push_back(ip);
      continue;
    }
    if (item.substr(0, 2) == "*.") {
      // Drops the star but keeps the dot; "*.inner.lan." ends up as ".inner.lan" once the trailing
      // dot is gone.
      std::string zone(item.substr(1));
      if (zone.back() == '.') zone.pop_back();
      if (zone.empty() || zone.front() != '.') zone.insert(zone.begin(), '.');
      bypass_zones_.push_back(zone);
      continue;
    }
    std::string host(item);
    if (host.back() == '.') host.pop_back();
    bypass_hosts_.push_back(host);
  }
}

}  // namespace qx::proxy
