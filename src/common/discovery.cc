/*
 * Turns incomplete connection parameters and the server's listen bindings into an ordered list of
 * candidates. PrioritizedEndpointVariations drives it: EndpointVariations makes the host and port
 * pairs, credentialVariations multiplies each by the users and passwords, the score functions rate
 * the results, and a sort puts the best first. DatabaseVariations stands apart and varies only the
 * database name. The functions share no state beyond constants and one compiled pattern.
 */
#include "common/discovery.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "xnet/addr.h"

namespace qx::common {
namespace {

using namespace discovery_internal;

const RE2& BindPattern() {
  // The first group is greedy, so the port follows the last colon that has digits after it:
  // "[::1]:5432" gives "[::1]" and "5432".
  static const RE2 re("(.*):(\\d+)");
  return re;
}

// Names and addresses under which a server on this machine is reached.
bool IsLocalHostAlias(std::string_view h) {
  for (std::string_view a :
       {"localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"}) {
    if (h == a) return true;
  }
  return false;
}

bool IsLoopbackHost(std::string_view h) {
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

// The loopback hosts in the order they are tried.
constexpr std::string_view kLocalHosts[] = {"127.0.0.1", "::1", "localhost"};

std::string Get(const Creds& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::vector<std::string_view> SplitComma(std::string_view s) {
  // The parts are views into s and live no longer than its buffer. "a,,b" gives three parts and ""
  // gives one empty part.
  std::vector<std::string_view> parts;
  for (size_t at = s.find(','); at != std::string_view::npos; at = s.find(',')) {
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Both lists are `own` (when the endpoint has credentials) followed by the
// extras, leaving out an extra equal to `own` in that case.
std::vector<std::string> Choices(bool has_creds, const std::string& own,
                                 std::span<const std::string> extra) {
  // With credentials, own is a choice even when empty, as for a known user without a password.
  // Without them only the extras count, so no extras means no choices.
  std::vector<std::string> out;
  if (has_creds) out.push_back(own);
  for (const std::string& e : extra) {
    if (has_creds && e == own) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace

namespace discovery_internal {

std::vector<hostport> parseBindings(std::string_view bindings) {
  std::vector<hostport> out;
  for (std::string_view item : SplitComma(bindings)) {
    hostport hp;
    if (RE2::PartialMatch(item, BindPattern(), &hp.host, &hp.port)) out.push_back(std::move(hp));
  }
  return out;
}

std::vector<std::string> hostVariations(std::string_view host) {
  std::vector<std::string> out;
  if (host.empty()) return out;
  if (IsLoopbackHost(host)) {
    out.emplace_back(host);
    for (std::string_view h : kLocalHosts) {
      if (h != host) out.emplace_back(h);
    }
  } else if (IsLocalHostAlias(host)) {
    for (std::string_view h : kLocalHosts) out.emplace_back(h);
  } else {
    out.emplace_back(host);
  }
  return out;
}

std::vector<Creds> credentialVariations(const Creds& endpoint, std::span<const std::string> users,
                                        std::span<const std::string> passwords) {
  std::string user = Get(endpoint, "user");
  std::string pass = Get(endpoint, "pass");
  bool has_creds = !user.empty() || !pass.empty();
  std::vector<Creds> out;
  // Users vary slowest. User "bob" without a password, with extras "root" and "x", gives bob/"",
  // bob/"x", root/"", root/"x".
  for (const std::string& u : Choices(has_creds, user, users)) {
    for (const std::string& p : Choices(has_creds, pass, passwords)) {
      out.push_back(Variation(endpoint, {{"user", u}, {"pass", p}}));
    }
  }
  return out;
}

uint32_t endpointScoreAPI(const Creds& given, const Creds& candidate) {
  // The weight decides what counts most. With 256 the host grades are 256, 192, 64 and 0, at least
  // 64 apart, more than the 49 that credentials and port can add. With 8, for a local alias, host
  // and port reach at most 9, below the 16 between credential grades, so credentials come first.
  uint32_t w = IsLocalHostAlias(Get(given, "host")) ? 8 : 256;
  uint32_t score = Get(candidate, "port") == Get(given, "port") ? 1 : 0;
  std::string host = Get(candidate, "host");
  if (host == Get(given, "host")) {
    score += w;
  } else if (host.find(':') == std::string::npos) {
    score += w / 4;
    if (host.find('.') == std::string::npos) score += w / 2;
  }
  if (Get(candidate, "user") == Get(given, "user")) {
    score += 32;
    if (Get(candidate, "pass") == Get(given, "pass")) score += 16;
  } else if (Get(candidate, "pass").empty()) {
    score += 16;
  }
  return score;
}

BindingMatch hostPortMatchesBinding(std::string_view bindings, std::string_view host,
                                    std::string_view port) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  bool parsed = ec == std::errc() && end == port.data() + port.size();
  // 70000 would wrap to 4464 in want and could match by accident, so valid clears the port and
  // exact results at the end; the host result stands.
  bool valid = parsed && n >= 1 && n <= 65535;
  uint16_t want = parsed ? static_cast<uint16_t>(n) : 0;
  std::string_view h = IsLoopbackHost(host) ? std::string_view("127.0.0.1") : host;
  BindingMatch m;
  for (std::string_view item : SplitComma(bindings)) {
    item = Trim(item);
    if (item.empty()) continue;
    auto [addr, p] = xnet::GetIPandPortStr(item);
    if (IsLocalHostAlias(addr)) addr = "127.0.0.1";
    bool hm = h == addr;
    bool pm = p == want;
    // Host and port may be met by different items; only exact says that one item met both.
    m.host = m.host || hm;
    m.port = m.port || pm;
    if (hm && pm) {
      m.exact = true;
      break;
    }
  }
  m.port = m.port && valid;
  m.exact = m.exact && valid;
  return m;
}

uint32_t endpointScoreBinding(std::string_view bindings, const Creds& candidate) {
  std::string host = Get(candidate, "host");
  BindingMatch m = hostPortMatchesBinding(bindings, host, Get(candidate, "port"));
  uint32_t score = m.port ? 1 : 0;
  if (!m.host) return score;
  // 2 to the power (4 minus the position among the loopback hosts).
  if (host == "127.0.0.1") {
    score += 16;
  } else if (host == "::1") {
    score += 8;
  } else if (host == "localhost") {
    score += 4;
  } else {
    score += 2;
  }
  // An exact match adds more than the 17 points the best other case can reach, so it leads
  // whatever the host.
  if (m.exact) score += 32;
  return score;
}

}  // namespace discovery_internal

Creds Variation(const Creds& base, const Creds& overrides) {
  Creds out = base;
  for (const auto& [k, v] : overrides) out[k] = v;
  return out;
}

std::vector<Creds> EndpointVariations(const Creds& given, std::string_view bindings) {
  const std::string gh = Get(given, "host");
  const std::string gp = Get(given, "port");
  std::vector<Creds> out;
  // Holding "" from the start keeps an empty host from becoming a candidate.
  std::set<std::string> seen = {""};
  if (!gh.empty() && !gp.empty()) {
    out.push_back(given);
    seen.insert(gh);
  }
  auto add_hosts = [&](const std::vector<std::string>& hosts, const std::string& bp) {
    for (const std::string& h : hosts) {
      if (!seen.insert(h).second) continue;
      if (!gp.empty()) out.push_back(Variation(given, {{"host", h}}));
      if (bp != gp) out.push_back(Variation(given, {{"host", h}, {"port", bp}}));
    }
  };
  bool several = bindings.find(',') != std::string_view::npos;
  for (const hostport& b : parseBindings(bindings)) {
    // In a list of several, port 4567 is a replication port, not the server's.
    if (b.port == "4567" && several) continue;
    add_hosts(hostVariations(gh), b.port);
    if (b.port != gp && !gh.empty()) out.push_back(Variation(given, {{"port", b.port}}));
    if (b.host != gh) add_hosts(hostVariations(b.host), b.port);
  }
  return out;
}

std::vector<Creds> PrioritizedEndpointVariations(const Creds& given, std::string_view bindings,
                                                 std::span<const std::string> users,
                                                 std::span<const std::string> passwords) {
  // A credentials file is the operator's explicit choice: try only its own
  // user and password.
  if (Get(given, "source") == "file") {
    users = {};
    passwords = {};
  }
  bool use_binding = Get(given, "source") == "environment" && !bindings.empty();
  std::vector<endpoint> cands;
  for (const Creds& e : EndpointVariations(given, bindings)) {
    for (Creds& c : credentialVariations(e, users, passwords)) {
      uint32_t score = endpointScoreAPI(given, c);
      // The API score is at most 305, so with this factor the binding score decides and the API
      // score breaks ties. The largest sum, 49 * 65536 + 305, fits in 32 bits.
      if (use_binding) score += endpointScoreBinding(bindings, c) * 65536;
      cands.push_back({std::move(c), score});
    }
  }
  // With nothing given, likeness to the given values has no meaning, so the order of generation
  // stands.
  bool anything_given = !Get(given, "host").empty() || !Get(given, "port").empty() ||
                        !Get(given, "user").empty() || !Get(given, "pass").empty();
  if (anything_given) {
    // Stable, so equal scores keep the order in which the candidates were made.
    std::stable_sort(cands.begin(), cands.end(),
                     [](const endpoint& a, const endpoint& b) { return a.score > b.score; });
  }
  std::vector<Creds> out;
  out.reserve(cands.size());
  for (endpoint& c : cands) out.push_back(std::move(c.creds));
  return out;
}

std::vector<Creds> DatabaseVariations(const Creds& endpoint, std::span<const std::string> names) {
  // Starting with the endpoint's own name keeps it out of the result; without a "db" key, an empty
  // name is dropped the same way.
  std::set<std::string> seen = {Get(endpoint, "db")};
  std::vector<Creds> out;
  for (const std::string& n : names) {
    if (seen.insert(n).second) out.push_back(Variation(endpoint, {{"db", n}}));
  }
  return out;
}

}  // namespace qx::common
