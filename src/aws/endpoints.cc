/*
 * Chooses the region and the base URL for AWS requests. ResolveEndpoint prefers an endpoint set in
 * the environment, which must pass CheckEndpointURL, and otherwise builds a host name from a
 * region that must pass ValidateRegion. An empty rt::Error stands for success, so one that tests
 * true is a failure to hand back.
 */
#include "aws/endpoints.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "aws/shared_config.h"
#include "rt/fmt.h"
#include "xnet/url.h"

namespace qx::aws {
namespace {

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? "" : v;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::string ResolveRegion(std::string_view explicit_region) {
  if (!explicit_region.empty()) return std::string(explicit_region);
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string r = Env(name); !r.empty()) return r;
  }
  return SharedConfigRegion(SharedFilesFromEnv());
}

rt::Error ValidateRegion(std::string_view region) {
  if (region.empty()) return rt::Error::New("MissingRegion: could not find region configuration");
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return rt::Error::New(rt::Sprintf("InvalidRegion: region %q is not a region name", region));
    }
  }
  return {};
}

rt::Error CheckEndpointURL(std::string_view url) {
  auto u = xnet::ParseURL(url);
  if (!u.ok()) return u.error();
  if (u->host.empty()) return rt::Error::New(rt::Sprintf("endpoint %q has no host", url));
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && IsLoopback(u->Hostname())) return {};
  return rt::Error::New(
      rt::Sprintf("endpoint %q refused: AWS requests go over https (plain http only to loopback)",
                  xnet::Redacted(url)));
}

rt::Result<std::string> ResolveEndpoint(const Service& service, std::string_view region) {
  // The service's own variable wins over the general one. When either is set, the region is
  // neither checked nor used.
  std::string url = Env("AWS_ENDPOINT_URL_" + std::string(service.env_name));
  if (url.empty()) url = Env("AWS_ENDPOINT_URL");
  if (!url.empty()) {
    while (url.back() == '/') url.pop_back();
    if (rt::Error err = CheckEndpointURL(url)) return err;
    return url;
  }
  if (rt::Error err = ValidateRegion(region)) return err;
  // A region starting with "cn-", such as cn-north-1, belongs to the China partition, which has
  // its own domain.
  std::string domain = region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
  return rt::Sprintf("https://%s.%s.%s", service.endpoint_prefix, region, domain);
}

}  // namespace qx::aws
