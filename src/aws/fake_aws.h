// Test support: the loopback fake AWS endpoint (testdata/fake_aws.py) run
// under a Python that has botocore, which checks every request's
// signature. The fake also stands in for the instance metadata service
// under /latest/.
#ifndef QX_AWS_FAKE_AWS_H_
#define QX_AWS_FAKE_AWS_H_

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/child.h"

namespace qx::aws {

// The test key the fakes accept.
inline constexpr char kTestKeyID[] = "AKIDQXTEST";
inline constexpr char kTestSecret[] = "qxtest/secret/K7MDENGbPxRfiCYzzzz";

class FakeAWS {
 public:
  // `config` as fake_aws.py describes; "keys" defaults to the test key.
  explicit FakeAWS(nlohmann::json config);
  FakeAWS(const FakeAWS&) = delete;
  FakeAWS& operator=(const FakeAWS&) = delete;

  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests received so far, oldest first.
  std::vector<nlohmann::json> Requests() const;

 private:
  testbed::TempDir dir_;
  int port_ = 0;
  bool ready_ = false;
  testbed::Process proc_;
};

// Sets the environment variables of one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved_;
  void Save(const std::string& name);
};

// Clears every AWS variable and points the metadata service at `imds_url`
// (never the real one), with HOME at an empty directory.
void IsolateAWSEnvironment(ScopedEnv* env, const std::string& imds_url, const std::string& home);

// IsolateAWSEnvironment at `fake`, with the test key in the environment
// and every service's endpoint at `fake`.
void UseFakeAWS(ScopedEnv* env, const FakeAWS& fake, const std::string& home);

}  // namespace qx::aws

#endif  // QX_AWS_FAKE_AWS_H_
