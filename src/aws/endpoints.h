// Services, regions and the endpoints requests go to.
//
// The region is the one a caller names, else AWS_REGION, AWS_DEFAULT_REGION
// or the region of the shared config file's profile. A service's endpoint is
// AWS_ENDPOINT_URL_<SERVICE> (AWS_ENDPOINT_URL_SSM, ..._CLOUDWATCH_LOGS),
// else AWS_ENDPOINT_URL, else the standard regional one
// (https://ssm.us-east-1.amazonaws.com; ".amazonaws.com.cn" in China).
// Requests carry credentials, so an endpoint must be https, or plain http
// to a loopback address (the tests' fake service).
#ifndef QX_AWS_ENDPOINTS_H_
#define QX_AWS_ENDPOINTS_H_

#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::aws {

struct Service {
  std::string_view name;             // "SSM"
  std::string_view endpoint_prefix;  // host label: "ssm", "monitoring"
  std::string_view signing_name;     // service name in the signature scope
  std::string_view env_name;         // AWS_ENDPOINT_URL_<env_name>
  std::string_view api_version;      // Query protocol "Version"
  std::string_view target_prefix;    // JSON protocol X-Amz-Target prefix
};

inline constexpr Service kSSM{"SSM", "ssm", "ssm", "SSM", "2014-11-06", "AmazonSSM"};
inline constexpr Service kSTS{"STS", "sts", "sts", "STS", "2011-06-15", ""};
inline constexpr Service kRDS{"RDS", "rds", "rds", "RDS", "2014-10-31", ""};
inline constexpr Service kEC2{"EC2", "ec2", "ec2", "EC2", "2016-11-15", ""};
inline constexpr Service kCloudWatch{"CloudWatch", "monitoring", "monitoring",
                                     "CLOUDWATCH", "2010-08-01", ""};
inline constexpr Service kCloudWatchLogs{"CloudWatch Logs", "logs",       "logs",
                                         "CLOUDWATCH_LOGS", "2014-03-28", "Logs_20140328"};

// `explicit_region` when not empty, else the environment's or the shared
// config's region; empty when there is none.
std::string ResolveRegion(std::string_view explicit_region);

// Region names become host names: only lower-case letters, digits and "-".
rt::Error ValidateRegion(std::string_view region);

// The endpoint URL (no trailing "/") of `service` in `region`.
rt::Result<std::string> ResolveEndpoint(const Service& service, std::string_view region);

// https, or http to a loopback host; anything else is refused.
rt::Error CheckEndpointURL(std::string_view url);

}  // namespace qx::aws

#endif  // QX_AWS_ENDPOINTS_H_
