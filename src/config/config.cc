/*
 * Fills a FlagSet from arguments, the environment, JSON files and a parameter store, and hides
 * sensitive values wherever they are shown. ParseWithSource drives the work: CheckSources tries
 * the input on a clone, then the sources are applied from highest to lowest precedence, each
 * skipping options that are already set. File contents read during the check are handed to the
 * real pass, and sources_ remembers where values came from. Masking for display and scrubbing of
 * argv rely on the same search for passwords in URLs.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/jsonfile.h"
#include "rt/fmt.h"
#include "sys/oserror/oserror.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace qx::config {
namespace {

// The process's arguments after the program name, as the kernel holds them.
std::vector<std::string> ProcessArgs() {
  // Each argument ends with a NUL byte here, so splitting on NUL keeps empty arguments and those
  // with spaces or newlines intact. If the file cannot be opened, the list is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv, hence the test before the dereference.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Empty pieces are dropped and nothing is trimmed: "a,,b," gives "a" and "b", and an empty text
// gives an empty list.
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

// A byte range, with pos counted from the start of the whole text that was searched, not from the
// URL it lies in.
struct Span {
  size_t pos, len;
};

// Where the passwords are in a comma-separated list of URLs: the part of
// each "scheme://user:password@" between the first colon and the last "@"
// of its authority.
std::vector<Span> URLPasswordSpans(std::string_view text) {
  std::vector<Span> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view url = text.substr(start, end - start);
    if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
      size_t host_start = scheme + 3;
      size_t authority_end = url.find_first_of("/?#", host_start);
      if (authority_end == std::string_view::npos) authority_end = url.size();
      std::string_view authority = url.substr(host_start, authority_end - host_start);
      size_t at = authority.rfind('@');
      // The colon is sought only before the "@", so the port's colon in "u@h:1080" is not taken
      // for a password. Without an "@", npos is carried over and no span results.
      size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) {
        out.push_back({start + host_start + colon + 1, at - colon - 1});
      }
    }
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The bytes of a secret option's value in one argument.
std::vector<Span> SecretSpans(Sensitivity how, std::string_view value) {
  if (how == Sensitivity::kSecret) return {{0, value.size()}};
  if (how == Sensitivity::kURLPassword) return URLPasswordSpans(value);
  return {};
}

}  // namespace

std::string MaskURLPassword(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (const Span& s : URLPasswordSpans(text)) {
    out.append(text.substr(done, s.pos - done));
    out.append(kMask);
    done = s.pos + s.len;
  }
  out.append(text.substr(done));
  return out;
}

// Walks argv by the parser's rules, since a value can be found only by knowing which option it
// belongs to.
void Config::ScrubArgs(int argc, char** argv) const {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The command line's options end where the parser stops reading them.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view name = arg.substr(dashes);
    size_t eq = name.find('=');
    char* value = nullptr;
    if (eq != std::string_view::npos) {
      // Points into argv itself rather than a copy, because the overwrite has to reach the
      // process's own memory.
      value = argv[i] + dashes + eq + 1;
      name = name.substr(0, eq);
    }
    const Flag* flag = Lookup(name);
    if (flag == nullptr) continue;
    // A non-boolean option without "=" takes the next argument. Advancing i also keeps a value
    // that begins with "-" from being read as an option.
    if (value == nullptr && !flag->value->IsBoolFlag() && i + 1 < argc) value = argv[++i];
    auto how = sensitive_.find(name);
    if (value == nullptr || how == sensitive_.end()) continue;
    // Only bytes inside the value are written, never its ending NUL, so a secret "abc" becomes
    // "xxx".
    for (const Span& s : SecretSpans(how->second, value)) std::memset(value + s.pos, 'x', s.len);
  }
}

// The guard lets Parse run again without registering the same names twice. The defaults of
// config-file and parameter-store-prefix are whatever their variables hold at the first call, so a
// program must preset them before it.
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

// An empty secret is shown as empty, so a reader can tell an unset secret from a set one without
// seeing it.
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

// With EnvPrefix "QX", the entry "QX_CONFIG_FILE=a=b" gives "config-file" the value "a=b": the
// name ends at the first "=" and later ones stay in the value. If two entries map to the same
// name, the later one wins.
std::map<std::string, std::string> Config::Normalize(std::span<const std::string> env) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    // ParseWithSource refuses a prefix that contains "=", so the first "=" lies at or after the
    // end of the prefix and the length computed below cannot wrap.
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
    // This test is what gives earlier sources precedence. It comes before Set, so a bad text for
    // an option that is already set raises no error.
    if (set.IsSet(name)) continue;
    if (rt::Error err = set.Set(name, text)) {
      last = err;
      continue;
    }
    if (sources != nullptr) (*sources)[name] = std::string(source);
  }
  return last;
}

// Option files are small; anything that is neither a file nor a pipe (a
// device such as /dev/zero), or grows past this, is refused before it can
// take the process's memory.
constexpr size_t kMaxConfigFileSize = size_t{16} << 20;

rt::Error FileError(const std::string& path, std::string_view reason) {
  return rt::Error::New("config file " + path + ": " + std::string(reason));
}

// The whole content of `path`; `*missing` set (and no error) when it cannot
// be opened. A device is never opened.
rt::Result<std::string> ReadConfigFile(const std::string& path, bool* missing) {
  *missing = false;
  struct stat st;
  // Tested by name before opening, since merely opening a device can have effects of its own.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return FileError(path, "not a regular file");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = true;
    return oserror::PathError("open", path, errno);
  }
  // Checked again on the open file: the name may have been swapped meanwhile.
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))) {
    ::close(fd);
    return FileError(path, "not a regular file");
  }
  // A pipe has no useful size in advance, and a file can grow while it is read, so the loop below
  // counts the bytes as well.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize) {
    ::close(fd);
    return FileError(path, "larger than 16 MiB");
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error after opening leaves what was read, like a short file.
    if (n <= 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxConfigFileSize) {
      ::close(fd);
      return FileError(path, "larger than 16 MiB");
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

rt::Error ApplyFile(FlagSet& set, const std::string& path, bool must_open,
                    std::map<std::string, std::string, std::less<>>* sources,
                    std::map<std::string, std::string>* contents) {
  std::string content;
  if (contents != nullptr && contents->contains(path)) {
    content = contents->at(path);
  } else {
    bool missing = false;
    auto read = ReadConfigFile(path, &missing);
    if (!read.ok()) {
      // Only a failed open can be passed over. A wrong file type or too large a file leaves
      // missing false and is an error even when must_open is false.
      if (missing && !must_open) return {};
      return read.error();
    }
    content = std::move(*read);
    if (contents != nullptr) (*contents)[path] = content;
  }
  auto values = ParseJSONOptions(content);
  if (!values.ok()) return values.error();
  for (const auto& [name, text] : *values) {
    // Unregistered names are skipped silently, while a bad value stops the file at once and leaves
    // the options already applied from it in place.
    if (set.Lookup(name) == nullptr || set.IsSet(name)) continue;
    if (rt::Error err = set.Set(name, text)) return err;
    if (sources != nullptr) (*sources)[name] = "cfgfile";
  }
  return {};
}

// The arguments are read before the scrub because /proc/self/cmdline shows the same memory that
// ScrubArgs overwrites. The scrub runs even when parsing failed, so an error does not leave
// secrets in the process list.
rt::Error Config::Parse() {
  rt::Error err = ParseWithSource(ProcessArgs(), "cmdline");
  if (scrub_argv_ != nullptr) ScrubArgs(scrub_argc_, scrub_argv_);
  return err;
}

rt::Error Config::Parse(std::span<const std::string> args) { return ParseWithSource(args, "args"); }

rt::Error Config::CheckSources(std::span<const std::string> args,
                               const std::map<std::string, std::string>& env,
                               std::map<std::string, std::string>* contents) const {
  // Clones, so the program's variables never see the pass. Each source is
  // checked as if no other had set anything.
  FlagSet scratch = CloneSet();
  // Clears only the marks of what is set. Without this before each source, options set earlier
  // would be skipped and their new texts never tried.
  scratch.ClearSet();
  if (rt::Error err = scratch.Parse(args)) return err;
  scratch.ClearSet();
  (void)ApplyValues(scratch, env, "", nullptr);
  scratch.ClearSet();
  // The clone's value already reflects the arguments and the environment, so files named there are
  // checked too.
  const Flag* files = scratch.Lookup("config-file");
  for (const std::string& path : SplitComma(files->value->String())) {
    // An absent file is let through here; whether that is an error is decided in the real pass,
    // which knows if the list was given explicitly.
    if (rt::Error err = ApplyFile(scratch, path, /*must_open=*/false, nullptr, contents)) {
      return err;
    }
  }
  return {};
}

rt::Error Config::ParseWithSource(std::span<const std::string> args, std::string_view source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return rt::Error::New("invalid character in environment prefix: '='");
  }
  const std::map<std::string, std::string> env = Normalize(ProcessEnviron());
  std::map<std::string, std::string> contents;
  if (rt::Error err = CheckSources(args, env, &contents)) return err;

  if (rt::Error err = FlagSet::Parse(args)) return err;
  Visit([&](const Flag& f) {
    // An option given an empty text gets no entry, so Source returns an empty string for it, as
    // for a default.
    if (!f.value->String().empty()) sources_[f.name] = std::string(source);
  });
  // Only the command line has been applied to the real options at this point, so the version
  // switch takes effect from there. The help switches are acted on after all the sources.
  if (version_) WriteAndExit(VersionLine());

  (void)ApplyValues(*this, env, "environ", &sources_);

  if (!ConfigFile.empty()) {
    // Taken after the environment is applied and before any file is: files named by either source
    // must open, while those of a default list may be absent.
    const bool named = IsSet("config-file");
    // The list is split once, before the loop, so a file that itself sets config-file does not
    // change which files are read.
    for (const std::string& path : SplitComma(ConfigFile)) {
      if (rt::Error err = ApplyFile(*this, path, named, &sources_, &contents)) return err;
    }
  }

  // Comes after the files because any earlier source may supply the prefix. The client is kept for
  // later parses. Failing to read the store is an error, but single values that do not parse are
  // ignored.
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

// Values pass through Shown, so secrets are masked before they enter the result, and Sensitive
// tells the receiver that the text may be a mask.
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
