// Which RDS instance or cluster the monitored database is: from its
// endpoint name ("<id>.<cluster-?hash>.<region>.rds.amazonaws.com",
// following CNAME records one hop at a time, at most kMaxCNAMEHops), else
// from the credential keys "awsRDSInstanceId" and "awsRegion".
#ifndef QX_AWS_HOST_HOST_H_
#define QX_AWS_HOST_HOST_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::host {

struct AWSHostInfo {
  std::string Region;
  std::string Instance;  // instance identifier, or the cluster identifier
  std::string CwNamespace;
  bool Cluster = false;

  friend auto operator<=>(const AWSHostInfo&, const AWSHostInfo&) = default;
  // "{us-east-1 mydb AWS/RDS false}"
  std::string String() const;
};

inline constexpr std::string_view kRDSEndpointDomain = "rds.amazonaws.com";
inline constexpr int kMaxCNAMEHops = 8;

// The canonical name of `name` (the name itself when it has no CNAME), or
// an error; "no such host" for a name that does not exist.
using CNAMEResolver = std::function<rt::Result<std::string>(const std::string& name)>;
CNAMEResolver SystemResolver();

using Credentials = std::map<std::string, std::string>;

rt::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds,
                                       const CNAMEResolver& resolver = SystemResolver());

rt::Error validInstanceIdentifier(std::string_view id);

// The part of `host` in front of ".<domain>" (one final '.' ignored),
// following CNAMEs; "" when no name on the way matches.
std::string hostInDomain(std::string_view domain, const std::string& host,
                         const CNAMEResolver& resolver);

std::optional<AWSHostInfo> awsHostFromCredentials(const Credentials& creds,
                                                  const std::string& id_key, const std::string& ns);

}  // namespace qx::host

#endif  // QX_AWS_HOST_HOST_H_
