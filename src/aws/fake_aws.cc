/*
 * Runs a fake AWS server as a child process for tests and steers the process environment towards
 * it. The constructor writes the configuration, starts the script on a free port and waits until
 * that port accepts connections; the script is also given a request log, which is read back on
 * demand. Configuration and logs share one temporary directory. ScopedEnv remembers the values it
 * replaces, and the two helpers at the end use it to cut a test off from the machine's own AWS
 * settings.
 */
#include "aws/fake_aws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qx::aws {
namespace {

// Debian's botocore lives with the system's interpreter; a development
// machine may have its own first on PATH.
std::string BotocorePython() {
  // The first interpreter that can import botocore.auth wins. When neither can, the plain name is
  // returned all the same, so the constructor still has a program to start.
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    if (testbed::RunProgram({py, "-c", "import botocore.auth"}) == 0) return py;
  }
  return "python3";
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

FakeAWS::FakeAWS(nlohmann::json config) {
  if (!config.contains("keys")) config["keys"] = {{kTestKeyID, kTestSecret}};
  std::string conf = dir_.path() + "/config.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child that reads it starts.
  std::ofstream(conf) << config.dump();
  port_ = testbed::FreePort();
  proc_ = testbed::Process::Start({BotocorePython(), QX_FAKE_AWS_SCRIPT, std::to_string(port_),
                                   conf, dir_.path() + "/requests.jsonl"},
                                  dir_.path() + "/fake.log");
  // A timeout does not throw; it leaves ready_ false, so a test has to check ready() before it
  // sends requests.
  ready_ = testbed::WaitUntil([&] { return Accepts(port_); }, std::chrono::seconds(30));
}

std::vector<nlohmann::json> FakeAWS::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.path() + "/requests.jsonl");
  // The log holds one JSON value per line. A log that does not exist yet yields an empty list.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

void ScopedEnv::Save(const std::string& name) {
  // The first saved value wins: after Set("A", "1") and Set("A", "2") the entry still holds what A
  // was before both calls. A null pointer records that the variable was not set, which differs
  // from set but empty.
  for (const auto& s : saved_) {
    if (s.first == name) return;
  }
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::make_unique<std::string>(v) : nullptr);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Save(name);
  unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void IsolateAWSEnvironment(ScopedEnv* env, const std::string& imds_url, const std::string& home) {
  for (const char* name : {"AWS_ACCESS_KEY_ID",
                           "AWS_ACCESS_KEY",
                           "AWS_SECRET_ACCESS_KEY",
                           "AWS_SECRET_KEY",
                           "AWS_SESSION_TOKEN",
                           "AWS_SHARED_CREDENTIALS_FILE",
                           "AWS_CONFIG_FILE",
                           "AWS_PROFILE",
                           "AWS_DEFAULT_PROFILE",
                           "AWS_REGION",
                           "AWS_DEFAULT_REGION",
                           "AWS_ENDPOINT_URL",
                           "AWS_ENDPOINT_URL_SSM",
                           "AWS_ENDPOINT_URL_STS",
                           "AWS_EC2_METADATA_DISABLED",
                           "HTTP_PROXY",
                           "http_proxy",
                           "HTTPS_PROXY",
                           "https_proxy",
                           "ALL_PROXY",
                           "all_proxy"}) {
    // Proxy variables go too, so that requests to the loopback fake are not sent through a proxy.
    env->Unset(name);
  }
  env->Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url);
  env->Set("HOME", home);
}

void UseFakeAWS(ScopedEnv* env, const FakeAWS& fake, const std::string& home) {
  // Isolation must come first, since it unsets the key and endpoint variables that the lines below
  // set.
  IsolateAWSEnvironment(env, fake.url(), home);
  env->Set("AWS_ACCESS_KEY_ID", kTestKeyID);
  env->Set("AWS_SECRET_ACCESS_KEY", kTestSecret);
  env->Set("AWS_ENDPOINT_URL", fake.url());
}

}  // namespace qx::aws
