/*
 * Works out which RDS instance or cluster a database host name stands for. GetRDSHostInfo first
 * lets hostInDomain compare the name, and each name its CNAME chain leads to, with the RDS domain,
 * then splits what stands before the domain into identifier, hash and region. Without a match it
 * turns to the identifier and region in the credentials. DNS is reached through the resolver
 * passed in, so SystemResolver can be replaced by a table.
 */
#include "aws/host/host.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <vector>

#include "log/log.h"
#include "rt/fmt.h"

namespace qx::host {
namespace {

constexpr std::string_view kNamespace = "AWS/RDS";

std::string Lookup(const Credentials& creds, const std::string& key) {
  auto it = creds.find(key);
  return it == creds.end() ? "" : it->second;
}

// Empty parts are kept: "a..b" gives three parts and "" gives one empty part, so the part count is
// one more than the number of separators.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? s.npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string AWSHostInfo::String() const {
  return rt::Sprintf("{%s %s %s %v}", Region, Instance, CwNamespace, Cluster);
}

CNAMEResolver SystemResolver() {
  return [](const std::string& name) -> rt::Result<std::string> {
    // An address names no host to look up.
    unsigned char addr[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, name.c_str(), addr) == 1 ||
        inet_pton(AF_INET6, name.c_str(), addr) == 1) {
      // hostInDomain stays quiet about the words "no such host", so a host given as an address
      // moves on to the credentials without a warning.
      return rt::Error::New("lookup " + name + ": no such host");
    }
    // Each call has its own resolver state, so calls share nothing and the state must be closed on
    // the way out.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return rt::Error::New("resolver initialisation failed");
    std::vector<unsigned char> answer(NS_PACKETSZ * 4);
    int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_cname, answer.data(),
                       static_cast<int>(answer.size()));
    // The error is copied before res_nclose, because the switch below needs it after the state is
    // gone.
    int herr = state.res_h_errno;
    res_nclose(&state);
    if (n < 0) {
      switch (herr) {
        case HOST_NOT_FOUND:
          return rt::Error::New("lookup " + name + ": no such host");
        case NO_DATA:
          return name;  // the name exists and is canonical
        case TRY_AGAIN:
          return rt::Error::New("lookup " + name + ": temporary failure in name resolution");
        default:
          return rt::Error::New("lookup " + name + ": server misbehaving");
      }
    }
    ns_msg msg;
    if (ns_initparse(answer.data(), n, &msg) != 0) {
      return rt::Error::New("lookup " + name + ": cannot parse DNS answer");
    }
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      // Records of other types, and those that cannot be parsed, are passed over; the first
      // readable CNAME is the answer.
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_cname) continue;
      char target[NS_MAXDNAME];
      if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), target,
                             sizeof target) < 0) {
        continue;
      }
      // The added dot marks the name as fully qualified. hostInDomain ignores one such dot when it
      // compares.
      return std::string(target) + ".";
    }
    return name;
  };
}

rt::Error validInstanceIdentifier(std::string_view id) {
  // The blank check has to stay first, because front() and back() below need at least one
  // character.
  if (id.empty()) return rt::Error::New("InstanceIdentifier is blank");
  if (id.size() > 63) {
    return rt::Errorf("InstanceIdentifier=%q too long, len=%d>63", id, id.size());
  }
  if (!Letter(id.front()))
    return rt::Errorf("InstanceIdentifier=%q does not start with a letter", id);
  if (id.back() == '-') return rt::Errorf("InstanceIdentifier=%q ends with a hyphen", id);
  if (id.find("--") != std::string_view::npos) {
    return rt::Errorf("InstanceIdentifier=%q contains two consecutive hyphens", id);
  }
  for (char c : id) {
    if (!Letter(c) && !(c >= '0' && c <= '9') && c != '-') {
      return rt::Errorf("InstanceIdentifier=%q contains invalid characters", id);
    }
  }
  return {};
}

std::string hostInDomain(std::string_view domain, const std::string& host,
                         const CNAMEResolver& resolver) {
  // The leading dot forces a match on whole labels: "x.myrds.amazonaws.com" does not end in
  // ".rds.amazonaws.com".
  std::string suffix = "." + std::string(domain);
  std::string candidate = host;
  // Each name is compared before it is looked up, so an RDS endpoint costs no query:
  // "mydb.abc123.us-east-1.rds.amazonaws.com." loses its dot and suffix and gives
  // "mydb.abc123.us-east-1". With a limit of 8, up to nine names are compared but at most eight
  // are looked up.
  for (int hops = 0;; ++hops) {
    std::string_view c = candidate;
    if (!c.empty() && c.back() == '.') c.remove_suffix(1);
    if (c.size() >= suffix.size() && c.substr(c.size() - suffix.size()) == suffix) {
      return std::string(c.substr(0, c.size() - suffix.size()));
    }
    // Two names pointing at each other would never end.
    if (hops >= kMaxCNAMEHops || candidate.empty()) return "";
    auto cname = resolver(candidate);
    if (!cname.ok()) {
      const std::string& text = cname.error().message();
      // An unknown name is an ordinary outcome; other failures, such as a temporary one, are
      // logged. Both end the search with "".
      bool silent = text.find("no such host") != std::string::npos ||
                    text.find("invalid domain name") != std::string::npos;
      if (!silent) log::Warnln("error resolving CNAME:", cname.error());
      return "";
    }
    // A resolver returns the name itself when it has no CNAME, which is the end of the chain.
    if (*cname == candidate) return "";
    candidate = *cname;
  }
}

std::optional<AWSHostInfo> awsHostFromCredentials(const Credentials& creds,
                                                  const std::string& id_key,
                                                  const std::string& ns) {
  auto it = creds.find(id_key);
  // An rt::Error is true when it holds an error, so an invalid identifier is treated like a
  // missing one.
  if (it == creds.end() || validInstanceIdentifier(it->second)) return std::nullopt;
  AWSHostInfo info;
  info.Instance = it->second;
  info.CwNamespace = ns;
  info.Region = Lookup(creds, "awsRegion");
  return info;
}

rt::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds, const CNAMEResolver& resolver) {
  std::string host = Lookup(creds, "host");
  std::string prefix = hostInDomain(kRDSEndpointDomain, host, resolver);
  if (!prefix.empty()) {
    std::vector<std::string> parts = Split(prefix, '.');
    // A name inside the RDS domain with another number of labels is an error at once; the
    // credentials are not tried.
    if (parts.size() != 3) {
      return rt::Errorf("unexpected RDS host name %q with prefix %q (%d parts)", host, prefix,
                        parts.size());
    }
    AWSHostInfo info;
    info.Instance = parts[0];
    info.Region = parts[2];
    // Searching backwards from position 0 tests the start alone: "cluster-abc123" marks a cluster,
    // "abc123" an instance.
    info.Cluster = parts[1].rfind("cluster-", 0) == 0;
    info.CwNamespace = std::string(kNamespace);
    return info;
  }
  if (auto info = awsHostFromCredentials(creds, "awsRDSInstanceId", std::string(kNamespace))) {
    return *info;
  }
  // A missing key reads as "", so the message gives a reason in both cases: blank, or the rule the
  // identifier breaks.
  std::string id = Lookup(creds, "awsRDSInstanceId");
  return rt::Errorf("host %q in unrecognized domain and creds[awsRDSInstanceId]=%q: %v", host, id,
                    validInstanceIdentifier(id));
}

}  // namespace qx::host
