// The instance metadata service of the EC2 instance the agent runs on.
//
// Each read first gets a session token (PUT /latest/api/token, the
// protected form) and sends it along; when no token can be had, the read is
// made without one. Metadata requests always go straight to the endpoint,
// never through a proxy, with short time-outs (3 s to connect, 5 s for a
// whole exchange) so that a machine outside EC2 learns it quickly. A
// service that refuses tokens is asked for one again only after a while.
//
// The endpoint is AWS_EC2_METADATA_SERVICE_ENDPOINT when set (tests point
// it at loopback), else http://169.254.169.254; AWS_EC2_METADATA_DISABLED
// set to "true" turns the service off. Replies holding credentials are
// never logged or put into errors. A client is safe to share between tasks.
#ifndef QX_AWS_IMDS_H_
#define QX_AWS_IMDS_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "rt/duration.h"
#include "rt/error.h"
#include "xnet/http.h"

namespace qx::aws {

inline constexpr std::string_view kDefaultMetadataEndpoint = "http://169.254.169.254";

struct MetadataOptions {
  std::string endpoint{kDefaultMetadataEndpoint};  // scheme://host[:port], no path
  bool disabled = false;
  rt::Duration connect_timeout = std::chrono::seconds(3);
  rt::Duration request_timeout = std::chrono::seconds(5);
};
MetadataOptions MetadataOptionsFromEnv();

class MetadataClient {
 public:
  explicit MetadataClient(MetadataOptions options, WallClock now = nullptr);

  // The body of GET /latest/<path> ("meta-data/instance-id").
  rt::Result<std::string> Get(std::string_view path);

 private:
  rt::Result<xnet::Response> Exchange(const std::string& method, std::string_view path,
                                      const xnet::Header& header);
  std::string Token();

  MetadataOptions options_;
  WallClock now_;
  xnet::Client http_;
  std::mutex mu_;
  std::string token_;
  std::chrono::system_clock::time_point token_expires_;
  std::chrono::system_clock::time_point no_token_until_;
};

// The instance role's credentials: the role named under
// meta-data/iam/security-credentials/, then its credentials document.
rt::Result<Credentials> InstanceRoleCredentials(MetadataClient& client);

// RFC 3339 UTC time ("2026-12-18T21:00:00Z").
rt::Result<std::chrono::system_clock::time_point> ParseISO8601(std::string_view text);

}  // namespace qx::aws

#endif  // QX_AWS_IMDS_H_
