// The HTTP and HTTPS proxies named by the environment, with its exclusion
// list, chosen per request the way the platform's HTTP client does it:
//
// - HTTPS requests use HTTPS_PROXY (or https_proxy), HTTP requests
//   HTTP_PROXY (or http_proxy); a proxy without a scheme is read as http://.
// - Requests to "localhost" and to loopback addresses never use a proxy.
// - NO_PROXY (or no_proxy) lists exclusions: "*" (everything), IP
//   addresses and CIDR networks (optionally with a port), and domain names,
//   where "example.com" also covers its subdomains and ".example.com" or
//   "*.example.com" only the subdomains; "name:port" limits an entry to that
//   port. Matching ignores case.
#ifndef QX_XNET_ENV_PROXY_H_
#define QX_XNET_ENV_PROXY_H_

#include <optional>
#include <string>

#include "rt/error.h"
#include "xnet/url.h"

namespace qx::xnet {

struct EnvProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};

// The proxy settings of the process environment now.
EnvProxyConfig EnvProxyFromEnvironment();

// The proxy URL for a request to `target`, or nullopt for a direct request.
// A proxy text that cannot be parsed is an error.
rt::Result<std::optional<URL>> ProxyForURL(const EnvProxyConfig& config, const URL& target);

}  // namespace qx::xnet

#endif  // QX_XNET_ENV_PROXY_H_
