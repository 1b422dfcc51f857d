/*
 * Turns the environment and two INI files into static AWS keys and a region. SharedFilesFromEnv
 * settles the paths and the profile name first, and the two lookups then take that struct as a
 * plain argument, so no state outlives a call. Both lookups read and parse their files afresh
 * through ReadIniFile and ParseIni. A missing key, a missing section and an empty value look the
 * same to them: an empty string.
 */
#include "aws/shared_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rt/fmt.h"

namespace qx::aws {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to nothing both come back empty, so the fallbacks in
  // SharedFilesFromEnv treat them alike.
  return v == nullptr ? "" : v;
}

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  // A blank-only string has no first character to keep, and npos must not reach the length sum
  // below. For "  ab " b is 2 and e is 3, which gives length 2.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The profile's keys in one file, or nullptr.
const std::map<std::string, std::string>* Section(const IniSections& ini, const std::string& name) {
  auto it = ini.find(name);
  return it == ini.end() ? nullptr : &it->second;
}

const std::map<std::string, std::string>* ConfigSection(const IniSections& ini,
                                                        const std::string& profile) {
  // [profile default] wins over [default] when a file has both. For other names a bare [name]
  // section in the config file is not matched.
  if (auto* s = Section(ini, "profile " + profile)) return s;
  return profile == "default" ? Section(ini, "default") : nullptr;
}

// Accepts the nullptr that the section lookups return, so callers can chain the two without a
// check of their own.
std::string Get(const std::map<std::string, std::string>* s, const char* key) {
  if (s == nullptr) return "";
  auto it = s->find(key);
  return it == s->end() ? "" : it->second;
}

}  // namespace

SharedFiles SharedFilesFromEnv() {
  SharedFiles f;
  std::string home = Env("HOME");
  f.credentials_path = Env("AWS_SHARED_CREDENTIALS_FILE");
  // Without HOME the path stays empty, which the readers below take as "no such file to try".
  if (f.credentials_path.empty() && !home.empty()) f.credentials_path = home + "/.aws/credentials";
  f.config_path = Env("AWS_CONFIG_FILE");
  if (f.config_path.empty() && !home.empty()) f.config_path = home + "/.aws/config";
  f.profile = Env("AWS_PROFILE");
  if (f.profile.empty()) f.profile = Env("AWS_DEFAULT_PROFILE");
  if (f.profile.empty()) f.profile = "default";
  return f;
}

IniSections ParseIni(std::string_view text) {
  IniSections out;
  // Points into `out`. Map nodes do not move on insertion, so it stays valid while later sections
  // are added.
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On a last line without a newline nl is npos, and substr then takes the whole rest.
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Indented lines continue a nested setting, which nothing here reads.
    bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || indented) continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // A section named twice reuses its map, so the keys merge and a later value replaces an
      // earlier one. A header with no "]" clears `current`, and the settings under it are dropped
      // instead of landing in the section before.
      current = close == std::string_view::npos
                    ? nullptr
                    : &out[std::string(Trim(line.substr(1, close - 1)))];
      continue;
    }
    size_t eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos) continue;
    (*current)[Lower(Trim(line.substr(0, eq)))] = std::string(Trim(line.substr(eq + 1)));
  }
  return out;
}

rt::Result<IniSections> ReadIniFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read at once, before another library call can overwrite it.
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return rt::Error::New("open " + path + ": " + reason);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseIni(ss.str());
}

rt::Result<Credentials> SharedFileCredentials(const SharedFiles& files) {
  if (files.credentials_path.empty() && files.config_path.empty()) {
    return rt::Error::New("neither AWS_SHARED_CREDENTIALS_FILE nor HOME set");
  }
  std::string reasons;
  // Returns the keys of one file, or adds a reason to `reasons` and returns nothing. An empty path
  // adds no reason.
  auto try_file = [&](const std::string& path, bool config) -> std::optional<Credentials> {
    if (path.empty()) return std::nullopt;
    auto ini = ReadIniFile(path);
    if (!ini.ok()) {
      reasons += (reasons.empty() ? "" : "; ") + ini.error().message();
      return std::nullopt;
    }
    const auto* s = config ? ConfigSection(*ini, files.profile) : Section(*ini, files.profile);
    if (s == nullptr) {
      reasons +=
          (reasons.empty() ? "" : "; ") + rt::Sprintf("%s: no profile %q", path, files.profile);
      return std::nullopt;
    }
    Credentials c;
    c.access_key_id = Get(s, "aws_access_key_id");
    c.secret_access_key = Get(s, "aws_secret_access_key");
    c.session_token = Get(s, "aws_session_token");
    // Profiles that assume a role or run a program need more than this
    // agent does; say so rather than report a missing key.
    for (const char* key : {"role_arn", "credential_process", "sso_start_url", "sso_session"}) {
      // Checked only when the profile has no access key id, so static keys win over a role_arn
      // beside them.
      if (c.access_key_id.empty() && !Get(s, key).empty()) {
        reasons +=
            (reasons.empty() ? "" : "; ") +
            rt::Sprintf("%s: profile %q uses %s, which is not supported", path, files.profile, key);
        return std::nullopt;
      }
    }
    if (c.access_key_id.empty() || c.secret_access_key.empty()) {
      reasons +=
          (reasons.empty() ? "" : "; ") +
          rt::Sprintf("%s: profile %q has no %s", path, files.profile,
                      c.access_key_id.empty() ? "aws_access_key_id" : "aws_secret_access_key");
      return std::nullopt;
    }
    return c;
  };
  // The order gives the credentials file precedence. A reason collected from it is dropped if the
  // config file then supplies keys; otherwise both appear, joined by "; ".
  if (auto c = try_file(files.credentials_path, false)) return *c;
  if (auto c = try_file(files.config_path, true)) return *c;
  return rt::Error::New(reasons);
}

std::string SharedConfigRegion(const SharedFiles& files) {
  if (files.config_path.empty()) return "";
  auto ini = ReadIniFile(files.config_path);
  // An unreadable file counts as having no region, so the caller gets no error to tell the two
  // apart.
  if (!ini.ok()) return "";
  return Get(ConfigSection(*ini, files.profile), "region");
}

}  // namespace qx::aws
