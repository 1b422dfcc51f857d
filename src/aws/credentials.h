// AWS credentials and the chain of places they come from.
//
// The default chain asks, in order: the environment (AWS_ACCESS_KEY_ID or
// AWS_ACCESS_KEY, AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY,
// AWS_SESSION_TOKEN), the shared credentials and config files of the
// selected profile, and the instance role through the instance metadata
// service. The first source that answers is used and its credentials are
// kept until shortly before they expire; a source without expiry is kept
// for good. When every source fails, the error names each source with its
// reason and never holds key material.
//
// Credentials print (String) with the secret parts masked; code must never
// log their fields. A chain is safe to share between tasks.
#ifndef QX_AWS_CREDENTIALS_H_
#define QX_AWS_CREDENTIALS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/duration.h"
#include "rt/error.h"

namespace qx::aws {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock SystemClock();

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::optional<std::chrono::system_clock::time_point> expires;  // none: never
  std::string source;                                            // the source that gave them

  // "{AccessKeyID: AKID..., Source: environment}" without the secret parts.
  std::string String() const;
};

struct CredentialSource {
  std::string name;  // "environment", "shared files", "instance metadata"
  std::function<rt::Result<Credentials>()> fetch;
};

// Credentials are fetched again once fewer than this remain.
inline constexpr auto kExpiryWindow = std::chrono::minutes(5);

class CredentialChain {
 public:
  CredentialChain(std::vector<CredentialSource> sources, WallClock now = nullptr);

  // The cached credentials, or those of the first source that answers.
  // Error code "NoCredentialProviders" when none does.
  rt::Result<Credentials> Get();
  // Drops the cached credentials (the service said they expired).
  void Expire();

 private:
  std::vector<CredentialSource> sources_;
  WallClock now_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// The environment's static credentials.
rt::Result<Credentials> EnvCredentials();

// The default chain described above, with the instance metadata client
// made from the environment (see imds.h).
std::shared_ptr<CredentialChain> NewDefaultCredentialChain(WallClock now = nullptr);

}  // namespace qx::aws

#endif  // QX_AWS_CREDENTIALS_H_
