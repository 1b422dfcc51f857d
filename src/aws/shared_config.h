// The shared credentials and config files of the AWS tools.
//
// The credentials file is AWS_SHARED_CREDENTIALS_FILE or
// $HOME/.aws/credentials, the config file AWS_CONFIG_FILE or
// $HOME/.aws/config, and the profile AWS_PROFILE, AWS_DEFAULT_PROFILE or
// "default". A profile is the section [name] of the credentials file and
// [profile name] (or [name] for "default") of the config file; the
// credentials file wins where both hold keys. Only static keys
// (aws_access_key_id, aws_secret_access_key, aws_session_token) and the
// region are read; a profile that assumes a role or runs a credential
// program is reported as not supported. Errors name files and keys, never
// values.
#ifndef QX_AWS_SHARED_CONFIG_H_
#define QX_AWS_SHARED_CONFIG_H_

#include <map>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "rt/error.h"

namespace qx::aws {

struct SharedFiles {
  std::string credentials_path;  // empty when it cannot be placed
  std::string config_path;
  std::string profile = "default";
};
SharedFiles SharedFilesFromEnv();

// section -> key -> value; keys in lower case, values trimmed.
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
IniSections ParseIni(std::string_view text);
// "open PATH: no such file or directory" when it cannot be read.
rt::Result<IniSections> ReadIniFile(const std::string& path);

rt::Result<Credentials> SharedFileCredentials(const SharedFiles& files);
// The profile's region in the config file; empty when none.
std::string SharedConfigRegion(const SharedFiles& files);

}  // namespace qx::aws

#endif  // QX_AWS_SHARED_CONFIG_H_
