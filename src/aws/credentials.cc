/*
 * Finds AWS credentials by trying sources in order and caches the first set obtained. Get and
 * Expire share cached_ under mu_, and NewDefaultCredentialChain supplies the sources as functions,
 * which run only when the cache cannot answer. A source's failure does not end the search; its
 * message is collected and reported only if no later source succeeds.
 */
#include "aws/credentials.h"

#include <cstdlib>

#include "aws/imds.h"
#include "aws/shared_config.h"
#include "rt/fmt.h"

namespace qx::aws {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The first non-empty of two spellings.
std::string EnvEither(const char* a, const char* b) {
  std::string v = Env(a);
  return v.empty() ? Env(b) : v;
}

}  // namespace

WallClock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string Credentials::String() const {
  // Only the start of the key id, which names the key without granting anything.
  std::string id = access_key_id.size() > 4 ? access_key_id.substr(0, 4) + "..." : "...";
  return rt::Sprintf("{AccessKeyID: %s, Source: %s}", id, source);
}

CredentialChain::CredentialChain(std::vector<CredentialSource> sources, WallClock now)
    : sources_(std::move(sources)), now_(now ? std::move(now) : SystemClock()) {}

rt::Result<Credentials> CredentialChain::Get() {
  // Held through the fetches as well, so callers arriving during a slow fetch wait for it and can
  // then use its cached result.
  std::lock_guard<std::mutex> l(mu_);
  // With kExpiryWindow at 5 minutes, credentials expiring at 12:00:00 are served until just before
  // 11:55:00. Without an expiry the clock is not read.
  if (cached_ && (!cached_->expires || now_() + kExpiryWindow < *cached_->expires)) {
    return *cached_;
  }
  cached_.reset();
  std::string reasons;
  for (const CredentialSource& s : sources_) {
    rt::Result<Credentials> c = s.fetch();
    if (c.ok()) {
      c->source = s.name;
      cached_ = *c;
      return *c;
    }
    reasons += rt::Sprintf("\n\t%s: %s", s.name, c.error().message());
  }
  return rt::Error::WithCode(
      rt::Error::New("NoCredentialProviders: no valid providers in chain:" + reasons),
      "NoCredentialProviders");
}

void CredentialChain::Expire() {
  std::lock_guard<std::mutex> l(mu_);
  cached_.reset();
}

rt::Result<Credentials> EnvCredentials() {
  Credentials c;
  c.access_key_id = EnvEither("AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
  c.secret_access_key = EnvEither("AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
  if (c.access_key_id.empty()) return rt::Error::New("AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set");
  if (c.secret_access_key.empty()) {
    return rt::Error::New("AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set");
  }
  c.session_token = Env("AWS_SESSION_TOKEN");
  return c;
}

std::shared_ptr<CredentialChain> NewDefaultCredentialChain(WallClock now) {
  // The lambda below shares ownership of this client, so it lives as long as the chain. Its
  // options are read from the environment once, here, while the other two sources read the
  // environment again on each fetch.
  auto metadata = std::make_shared<MetadataClient>(MetadataOptionsFromEnv());
  std::vector<CredentialSource> sources = {
      {"environment", EnvCredentials},
      {"shared files", [] { return SharedFileCredentials(SharedFilesFromEnv()); }},
      {"instance metadata", [metadata] { return InstanceRoleCredentials(*metadata); }},
  };
  return std::make_shared<CredentialChain>(std::move(sources), std::move(now));
}

}  // namespace qx::aws
