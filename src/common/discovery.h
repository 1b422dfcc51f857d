// Credentials and database endpoint discovery.
//
// The agent often starts with incomplete connection parameters: only a
// user and password from the backend, a credentials file naming a host
// that listens elsewhere, or nothing at all. These functions turn one
// credential map and the server's listen bindings (the normalised
// `binding` option, "ip:port" items joined by ",") into an ordered list of
// complete candidate maps, the most promising first; remove candidates an
// earlier failure has shown to be hopeless; and write the log lines of
// connection attempts with the password masked.
//
// Credential map keys: "user", "pass", "host", "port", "db", "source",
// "source_db", "root", "sslEnabled", "sslMode", "sslCert", "sslKey",
// "sslCA"; any other key is carried along unchanged. A missing key reads
// as "". In candidate lists a removed candidate stays in its place as an
// empty map, so indices keep their meaning.
//
// Pure functions over plain maps; nothing here touches the network.
#ifndef QX_COMMON_DISCOVERY_H_
#define QX_COMMON_DISCOVERY_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace qx::common {

using Creds = std::map<std::string, std::string>;

// The candidates to try for `given` and the bindings, extra user names and
// extra passwords, best first.
std::vector<Creds> PrioritizedEndpointVariations(const Creds& given, std::string_view bindings,
                                                 std::span<const std::string> users,
                                                 std::span<const std::string> passwords);
// The host and port variations of `given` with the bindings, in order.
std::vector<Creds> EndpointVariations(const Creds& given, std::string_view bindings);
// `endpoint` with "db" set to each of `names` that differs from its own and
// from the earlier names; `endpoint` itself is not part of the result.
std::vector<Creds> DatabaseVariations(const Creds& endpoint, std::span<const std::string> names);
// A copy of `base` with every entry of `overrides` written over it.
Creds Variation(const Creds& base, const Creds& overrides);

// After candidate `failed` of `list` failed with `err`: a name that did not
// resolve empties every later candidate with the same host, a refused
// connection every later one with the same host and port. The kind comes
// from the access layer's classification. Entries up to `failed` stay.
void PruneEndpoints(std::vector<Creds>& list, size_t failed, const rt::Error& err);

// A copy whose existing "pass" reads "***" when empty and "****" otherwise.
Creds MaskPass(const Creds& m);
// "user:password@host:port/db"; with `mask` the password shows as "***"
// (empty or absent) or "****".
std::string LoggingDSN(const Creds& m, bool mask);
void LogConnSuccess(const Creds& m, int variation, std::string_view original_db,
                    std::string suffix);
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& m,
                    const rt::Error& err);

// The steps of the candidate order, for tests.
namespace discovery_internal {

struct hostport {
  std::string host;
  std::string port;
};
struct endpoint {
  Creds creds;
  uint32_t score = 0;
};

std::vector<hostport> parseBindings(std::string_view bindings);
std::vector<std::string> hostVariations(std::string_view host);
std::vector<Creds> credentialVariations(const Creds& endpoint, std::span<const std::string> users,
                                        std::span<const std::string> passwords);
uint32_t endpointScoreAPI(const Creds& given, const Creds& candidate);
struct BindingMatch {
  bool host = false;
  bool port = false;
  bool exact = false;
};
BindingMatch hostPortMatchesBinding(std::string_view bindings, std::string_view host,
                                    std::string_view port);
uint32_t endpointScoreBinding(std::string_view bindings, const Creds& candidate);

}  // namespace discovery_internal

}  // namespace qx::common

#endif  // QX_COMMON_DISCOVERY_H_
