/*
 * Reads the EC2 instance metadata service and obtains the instance role's credentials from it. Get
 * first asks Token for a session token, cached between calls, and then sends the read through
 * Exchange with the token in a header if there is one. The cached token, its expiry and the pause
 * after a refusal are shared state under mu_. InstanceRoleCredentials builds on Get with two
 * reads, the role's name and then its credentials.
 */
#include "aws/imds.h"

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "rt/fmt.h"

namespace qx::aws {
namespace {

// Six hours: 6 * 3600 = 21600.
constexpr int kTokenTTLSeconds = 21600;
constexpr auto kNoTokenRetry = std::chrono::minutes(5);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

MetadataOptions MetadataOptionsFromEnv() {
  MetadataOptions o;
  std::string endpoint = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Paths are appended with their own "/", hence the trimming above. A value made of slashes alone
  // ends up empty and leaves the default in place.
  if (!endpoint.empty()) o.endpoint = endpoint;
  std::string disabled = Env("AWS_EC2_METADATA_DISABLED");
  for (char& c : disabled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Upper and lower case are alike, so "True" disables the client, but "1" does not.
  o.disabled = disabled == "true";
  return o;
}

MetadataClient::MetadataClient(MetadataOptions options, WallClock now)
    : options_(std::move(options)), now_(now ? std::move(now) : SystemClock()) {
  auto t = std::make_shared<xnet::Transport>();
  t->proxy = xnet::ProxyKind::kNone;  // the service is on the instance's own link
  t->dial_timeout = options_.connect_timeout;
  t->tls_handshake_timeout = options_.connect_timeout;
  t->response_header_timeout = options_.request_timeout;
  http_.transport = std::move(t);
  http_.timeout = options_.request_timeout;
}

rt::Result<xnet::Response> MetadataClient::Exchange(const std::string& method,
                                                    std::string_view path,
                                                    const xnet::Header& header) {
  xnet::Request req;
  req.method = method;
  req.url = options_.endpoint + "/latest/" + std::string(path);
  req.header = header;
  xnet::Exchange ex = xnet::Do(http_, req);
  if (ex.error) return ex.error;
  if (ex.response->status_code != 200) {
    // The reply body stays out of the error: it may hold credentials.
    return rt::Error::New(rt::Sprintf("%s %s: status %s", method, req.url, ex.response->status));
  }
  return std::move(*ex.response);
}

// A session token, or "" when the service gives none (the reads then go
// without one, as older services and hosts behind extra hops need).
std::string MetadataClient::Token() {
  {
    // The lock covers the cached state and is released before the exchange, so a slow service does
    // not hold up other threads at the mutex.
    std::lock_guard<std::mutex> l(mu_);
    if (!token_.empty() && now_() < token_expires_) return token_;
    if (now_() < no_token_until_) return "";
  }
  xnet::Request req;
  req.method = "PUT";
  req.url = options_.endpoint + "/latest/api/token";
  req.header.Set("X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTTLSeconds));
  xnet::Exchange ex = xnet::Do(http_, req);
  // A failed exchange sets no pause, unlike a refusal below: the next read asks for a token again.
  if (ex.error) return "";
  std::lock_guard<std::mutex> l(mu_);
  if (ex.response->status_code != 200 || ex.response->body.empty()) {
    // A service that refuses tokens keeps refusing them: ask again later,
    // not before every read.
    no_token_until_ = now_() + kNoTokenRetry;
    return "";
  }
  token_ = std::move(ex.response->body);
  // The token is dropped a minute early, after 21540 seconds, so that one about to lapse is not
  // sent with a read.
  token_expires_ = now_() + std::chrono::seconds(kTokenTTLSeconds - 60);
  return token_;
}

rt::Result<std::string> MetadataClient::Get(std::string_view path) {
  // Checked before Token(), so a disabled client sends nothing at all.
  if (options_.disabled) return rt::Error::New("disabled by AWS_EC2_METADATA_DISABLED");
  xnet::Header h;
  std::string token = Token();
  if (!token.empty()) h.Set("X-aws-ec2-metadata-token", token);
  auto resp = Exchange("GET", path, h);
  if (!resp.ok()) return resp.error();
  return std::move(resp->body);
}

rt::Result<std::chrono::system_clock::time_point> ParseISO8601(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return rt::Error::New(rt::Sprintf("bad time %q", text));
  // Fractions of a second are accepted but dropped: "2024-01-02T03:04:05.678Z" gives 03:04:05.
  if (*end == '.') {
    ++end;
    while (*end >= '0' && *end <= '9') ++end;
  }
  // Nothing but "Z" may follow, so an offset such as "+00:00" is refused.
  if (std::string_view(end) != "Z") return rt::Error::New(rt::Sprintf("bad time %q", text));
  // timegm reads the fields as UTC; mktime would shift the time by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

rt::Result<Credentials> InstanceRoleCredentials(MetadataClient& client) {
  constexpr std::string_view kPath = "meta-data/iam/security-credentials/";
  auto roles = client.Get(kPath);
  if (!roles.ok()) return roles.error();
  // The reply lists role names by line and the first is used. Without a line break find gives
  // npos, and substr then takes the whole reply.
  std::string role = roles->substr(0, roles->find('\n'));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
  if (role.empty()) return rt::Error::New("no instance role");
  auto doc = client.Get(std::string(kPath) + role);
  if (!doc.ok()) return doc.error();
  // Text that is not JSON does not throw; it gives a value that fails the is_object test below.
  nlohmann::json j = nlohmann::json::parse(*doc, nullptr, false);
  auto text = [&](const char* key) -> std::string {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
    return j[key].get<std::string>();
  };
  if (!j.is_object()) return rt::Error::New("credentials of role " + role + " are not JSON");
  // The service can answer with HTTP 200 and still report a failure in "Code"; a missing code
  // fails here as well.
  if (std::string code = text("Code"); code != "Success") {
    return rt::Error::New(rt::Sprintf("credentials of role %s: code %q", role, code));
  }
  Credentials c;
  c.access_key_id = text("AccessKeyId");
  c.secret_access_key = text("SecretAccessKey");
  c.session_token = text("Token");
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return rt::Error::New("credentials of role " + role + " are incomplete");
  }
  // Without an expiration c.expires keeps its default, while one that cannot be parsed rejects the
  // credentials as a whole.
  if (std::string exp = text("Expiration"); !exp.empty()) {
    auto t = ParseISO8601(exp);
    if (!t.ok()) return rt::Error::New("credentials of role " + role + ": " + t.error().message());
    c.expires = *t;
  }
  return c;
}

}  // namespace qx::aws
