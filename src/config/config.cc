#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/jsonfile.h"
#include "rt/fmt.h"
#include "sys/oserror/oserror.h"

extern char** environ;

namespace qx::config {
namespace {

// The process's arguments after the program name, as the kernel holds them.
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::string MaskOneURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host_start = scheme + 3;
  size_t authority_end = url.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(host_start, authority_end - host_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host_start + colon + 1));
  out += kMask;
  out += url.substr(host_start + at);
  return out;
}

}  // namespace

std::string MaskURLPassword(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    out += MaskOneURL(piece);
    if (comma == std::string_view::npos) return out;
    out += ',';
    start = comma + 1;
  }
}

void Config::Init() {
  if (!initialized_) {
    initialized_ = true;
    set_name(Name);
    StringVar(&ConfigFile, "config-file", ConfigFile,
              "Read configuration from this array of files");
    StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
              "Parameter store prefixes comma separated");
    BoolVar(&version_, "version", false, "Show version and exit");
    BoolVar(&help_, "help", false, "Show this usage message");
    BoolVar(&help_, "h", false, "Show this usage message");
    BoolVar(&help_json_, "help-json", false, "Show this usage message as JSON");
    Hide({"h"});
  }
  sources_.clear();
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) hidden_.emplace(n);
}

void Config::MarkSensitive(std::string_view name, Sensitivity how) {
  sensitive_[std::string(name)] = how;
}

std::string Config::Shown(const Flag& flag, std::string_view text) const {
  auto it = sensitive_.find(flag.name);
  if (it == sensitive_.end()) return std::string(text);
  switch (it->second) {
    case Sensitivity::kSecret:
      return text.empty() ? std::string() : std::string(kMask);
    case Sensitivity::kURLPassword:
      return MaskURLPassword(text);
    case Sensitivity::kNone:
      break;
  }
  return std::string(text);
}

std::map<std::string, std::string> Config::Normalize(std::span<const std::string> env) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

rt::Error ApplyValues(FlagSet& set, const std::map<std::string, std::string>& values,
                      std::string_view source,
                      std::map<std::string, std::string, std::less<>>* sources) {
  rt::Error last;
  for (const auto& [name, text] : values) {
    if (set.IsSet(name)) continue;
    if (rt::Error err = set.Set(name, text)) {
      last = err;
      continue;
    }
    if (sources != nullptr) (*sources)[name] = std::string(source);
  }
  return last;
}

rt::Error ApplyFile(FlagSet& set, const std::string& path, bool must_open,
                    std::map<std::string, std::string, std::less<>>* sources) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (must_open) return oserror::PathError("open", path, errno);
    return {};
  }
  // A read error after opening leaves what was read, like a short file.
  std::string content;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  std::fclose(f);
  auto values = ParseJSONOptions(content);
  if (!values.ok()) return values.error();
  for (const auto& [name, text] : *values) {
    if (set.Lookup(name) == nullptr || set.IsSet(name)) continue;
    if (rt::Error err = set.Set(name, text)) return err;
    if (sources != nullptr) (*sources)[name] = "cfgfile";
  }
  return {};
}

rt::Error Config::Parse() { return ParseWithSource(ProcessArgs(), "cmdline"); }

rt::Error Config::Parse(std::span<const std::string> args) { return ParseWithSource(args, "args"); }

rt::Error Config::CheckSources(std::span<const std::string> args,
                               const std::map<std::string, std::string>& env) const {
  // Clones, so the program's variables never see the pass. Each source is
  // checked as if no other had set anything.
  FlagSet scratch = CloneSet();
  scratch.ClearSet();
  if (rt::Error err = scratch.Parse(args)) return err;
  scratch.ClearSet();
  (void)ApplyValues(scratch, env, "", nullptr);
  scratch.ClearSet();
  const Flag* files = scratch.Lookup("config-file");
  for (const std::string& path : SplitComma(files->value->String())) {
    if (rt::Error err = ApplyFile(scratch, path, /*must_open=*/false, nullptr)) return err;
  }
  return {};
}

rt::Error Config::ParseWithSource(std::span<const std::string> args, std::string_view source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return rt::Error::New("invalid character in environment prefix: '='");
  }
  const std::map<std::string, std::string> env = Normalize(ProcessEnviron());
  if (rt::Error err = CheckSources(args, env)) return err;

  if (rt::Error err = FlagSet::Parse(args)) return err;
  Visit([&](const Flag& f) {
    if (!f.value->String().empty()) sources_[f.name] = std::string(source);
  });
  if (version_) WriteAndExit(VersionLine());

  (void)ApplyValues(*this, env, "environ", &sources_);

  if (!ConfigFile.empty()) {
    const bool named = IsSet("config-file");
    for (const std::string& path : SplitComma(ConfigFile)) {
      if (rt::Error err = ApplyFile(*this, path, named, &sources_)) return err;
    }
  }

  if (!ParameterStorePrefix.empty()) {
    if (!ssm_client_ && NewParameterStoreClient) ssm_client_ = NewParameterStoreClient();
    if (!ssm_client_) return rt::Error::New("Failed to create ssm client");
    auto values = ReadParameterStore(*ssm_client_, ParameterStorePrefix);
    if (!values.ok()) return values.error();
    (void)ApplyValues(*this, *values, "awsps", &sources_);
  }

  if (help_json_) WriteAndExit(UsageJSONText());
  if (help_) WriteAndExit(UsageText(/*show_hidden=*/false));
  return {};
}

void Config::WriteAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  rt::Exit(0);
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  (void)ApplyValues(*this, values, source, &sources_);
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  VisitAll([&](const Flag& f) {
    CurrentOption o;
    o.Value = Shown(f, f.value->String());
    o.Source = Source(f.name);
    auto it = sensitive_.find(f.name);
    o.Sensitive = it != sensitive_.end() && it->second != Sensitivity::kNone;
    out.emplace(f.name, std::move(o));
  });
  return out;
}

std::string Config::Source(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

}  // namespace qx::config
