/*
 * Describes the surroundings of the agent for diagnostics. GetInstanceIdentity asks the metadata
 * service step by step, filling one result and leaving at the first step that fails, so a caller
 * may get an error together with a partly filled document. ExamineEnvVars looks at environment
 * variables and the presence of a credentials file without opening it, and reports in words
 * without showing key values.
 */
#include "aws/identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "rt/fmt.h"

namespace qx::aws {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Only a file that plainly is not there counts as missing.
bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// A key that is absent or holds something other than a string reads as "", so an odd document
// leaves blanks instead of throwing.
std::string Field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

common::Pretty InstanceIdentityDocument::Pretty() const {
  return common::Pretty::Record("ec2metadata.EC2InstanceIdentityDocument")
      .Field("AccountID", common::ToPretty(AccountID))
      .Field("Architecture", common::ToPretty(Architecture))
      .Field("AvailabilityZone", common::ToPretty(AvailabilityZone))
      .Field("ImageID", common::ToPretty(ImageID))
      .Field("InstanceID", common::ToPretty(InstanceID))
      .Field("InstanceType", common::ToPretty(InstanceType))
      .Field("PrivateIP", common::ToPretty(PrivateIP))
      .Field("Region", common::ToPretty(Region));
}

IdentityResult GetInstanceIdentity(MetadataClient* client) {
  // Owns the client made here when the caller passes none; it has to live until the function
  // returns, as client points into it.
  std::unique_ptr<MetadataClient> own;
  if (client == nullptr) {
    own = std::make_unique<MetadataClient>(MetadataOptionsFromEnv());
    client = own.get();
  }
  IdentityResult r;
  // This small read comes first to tell a host without metadata from one whose identity document
  // cannot be read; the two get different errors.
  if (!client->Get("meta-data/instance-id").ok()) {
    r.err =
        rt::Error::New("EC2 metadata not available or agent not running within an EC2 instance");
    return r;
  }
  auto raw = client->Get("dynamic/instance-identity/document");
  if (!raw.ok()) {
    log::Println("EC2 identity:", common::PrettyPrint(false, r.doc));
    r.err = raw.error();
    return r;
  }
  // With exceptions turned off, malformed text gives a discarded value, which is not an object
  // either, so one test covers both cases.
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) {
    log::Println("EC2 identity:", common::PrettyPrint(false, r.doc));
    r.err = rt::Error::New("EC2 instance identity document is not a JSON object");
    return r;
  }
  r.doc.AccountID = Field(j, "accountId");
  r.doc.Architecture = Field(j, "architecture");
  r.doc.AvailabilityZone = Field(j, "availabilityZone");
  r.doc.ImageID = Field(j, "imageId");
  r.doc.InstanceID = Field(j, "instanceId");
  r.doc.InstanceType = Field(j, "instanceType");
  r.doc.PrivateIP = Field(j, "privateIp");
  r.doc.Region = Field(j, "region");
  // The fields read above are already in r.doc, so they are returned even when this second look-up
  // fails.
  if (r.doc.Region.empty()) {
    auto region = client->Get("meta-data/placement/region");
    if (!region.ok() || region->empty()) {
      log::Println("EC2 GetRegion failed:", region.error());
      r.err = region.error();
      return r;
    }
    r.doc.Region = *region;
  }
  if (r.doc.InstanceID.empty()) {
    log::Println("EC2 blank InstanceID");
    r.err = rt::Error::New("EC2 blank InstanceID");
    return r;
  }
  // The IAM details are for the log alone: if they are missing or unreadable, r.err stays empty
  // and the identity still counts as found.
  if (auto info = client->Get("meta-data/iam/info"); info.ok()) {
    nlohmann::json i = nlohmann::json::parse(*info, nullptr, false);
    if (i.is_object()) {
      log::Printf(
          "EC2 IAMinfo: ec2metadata.EC2IAMInfo{Code:%q, LastUpdated:%q, InstanceProfileArn:%q, "
          "InstanceProfileID:%q}",
          Field(i, "Code"), Field(i, "LastUpdated"), Field(i, "InstanceProfileArn"),
          Field(i, "InstanceProfileId"));
    }
  }
  return r;
}

std::string ExamineEnvVars() {
  std::string keys;
  // The secret is looked at once an access key is found, so with neither set the text names the
  // access key. Either spelling of each will do.
  if (Env("AWS_ACCESS_KEY_ID").empty() && Env("AWS_ACCESS_KEY").empty()) {
    keys = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (Env("AWS_SECRET_ACCESS_KEY").empty() && Env("AWS_SECRET_KEY").empty()) {
    keys = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  } else {
    keys = "AWS_*_KEY set";
  }
  // A file named explicitly settles the matter, whether it exists or not; the home directories are
  // not looked at then.
  if (std::string file = Env("AWS_SHARED_CREDENTIALS_FILE"); !file.empty()) {
    if (Missing(file))
      return rt::Sprintf("%s; AWS_SHARED_CREDENTIALS_FILE %s does not exist", keys, file);
    return rt::Sprintf("%s; using AWS_SHARED_CREDENTIALS_FILE = %s", keys, file);
  }
  // The first variable that is not empty decides. With HOME=/root and no file there, the text says
  // that /root/.aws/credentials does not exist, and USERPROFILE is not tried.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    std::string dir = Env(var);
    if (dir.empty()) continue;
    std::string path = dir + "/.aws/credentials";
    if (Missing(path))
      return rt::Sprintf("%s; %s is %s but %s does not exist", keys, var, dir, path);
    return rt::Sprintf("%s; using %s for %s", keys, var, path);
  }
  return keys + "; creds file not found";
}

}  // namespace qx::aws
