// The agent's option set: typed options bound to the variables of the
// packages that own them, filled from layered sources with the source of
// each option recorded.
//
// Precedence, highest first: the command line, the environment (EnvPrefix,
// "_", then the option name in upper case with "_" for "-"), the JSON files
// of ConfigFile (comma-separated; the first file that sets an option wins),
// the parameter store under ParameterStorePrefix, then whatever
// SetMultipleWithSource gives after parsing (the backend's stored
// configuration), then the defaults. A source never overrides an option
// that an earlier source set.
//
// Parse first runs a checking pass over the command line, the environment
// and the files on clones of every value, so a bad value in a file is an
// error even when a higher source sets the option; then it applies the
// sources for real. The switches -version, -help/-h and -help-json write to
// standard output and end the process with status 0 inside Parse.
//
// Options marked sensitive never show their value: the help and the
// reported configuration mask it. One Config per process, registered,
// parsed and completed on the start-up thread; no lock.
#ifndef QX_CONFIG_CONFIG_H_
#define QX_CONFIG_CONFIG_H_

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/flagset.h"
#include "config/parameter_store.h"
#include "config/types.h"
#include "config/value.h"
#include "rt/error.h"
#include "rt/panic.h"

namespace qx::config {

struct CurrentOption {
  std::string Value;   // current text (masked when sensitive)
  std::string Source;  // empty when the option holds its default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// How a sensitive option's text is shown.
enum class Sensitivity {
  kNone,
  kSecret,       // a set value shows as the mask, never in part
  kURLPassword,  // the password in each URL's userinfo is masked
};
inline constexpr std::string_view kMask = "xxxxx";

// The password of every URL with userinfo in a comma-separated text,
// replaced by the mask: "socks5://u:xxxxx@h:1080".
std::string MaskURLPassword(std::string_view text);

class Config : public FlagSet {
 public:
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;  // bound to -config-file
  std::string EnvPrefix;
  std::string ParameterStorePrefix;  // bound to -parameter-store-prefix
  // Makes the parameter-store client the first time a prefix is in effect.
  ParameterStoreFactory NewParameterStoreClient;

  // The first call names the parser and registers the set's own options
  // (config-file, parameter-store-prefix, version, help, h, help-json);
  // every call clears the recorded sources.
  void Init();

  // Registers an option bound to *var with its current value as default.
  // The kind follows the variable's type; an unsupported type is a
  // programming error (panic "variable type not supported for option x").
  template <typename T>
  void Add(T* var, std::string_view name, std::string_view usage);

  void Hide(std::initializer_list<std::string_view> names);
  bool IsHidden(std::string_view name) const { return hidden_.count(name) > 0; }
  void MarkSensitive(std::string_view name, Sensitivity how);

  // Parses the process's command line (source "cmdline"), or `args`
  // (source "args"), then the other sources. The first error that stops
  // it is returned; the caller treats it as fatal.
  rt::Error Parse();
  rt::Error Parse(std::span<const std::string> args);

  // Overwrites with 'x', in place, the values that sensitive options were
  // given in `argv` (the whole of a secret, the passwords of URLs), so the
  // process list shows none of them; the arguments keep their lengths.
  void ScrubArgs(int argc, char** argv) const;
  // The process's own argv, which Parse() scrubs once it has read the
  // command line.
  void ScrubAfterParse(int argc, char** argv) {
    scrub_argc_ = argc;
    scrub_argv_ = argv;
  }

  // Sets each registered, not yet set option named in `values` from its
  // text and records `source`; unknown names and bad values are ignored.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);
  // Every registered option with its current text and source.
  CurrentOptions CurrentConfig() const;
  // The recorded source of an option; empty when none.
  std::string Source(std::string_view name) const;

  // Environment entries "PREFIX_NAME=value" as option name -> value.
  std::map<std::string, std::string> Normalize(std::span<const std::string> environ) const;

  // Help, JSON help and version line (written to standard output by the
  // non-Text forms).
  std::string UsageText(bool show_hidden) const;
  std::string UsageJSONText() const;
  std::string VersionLine() const;
  void Usage(bool show_hidden) const;
  void UsageJSON() const;

  // The text of `flag`'s current value or default as shown to people and
  // reported: masked when the option is sensitive.
  std::string Shown(const Flag& flag, std::string_view text) const;

 private:
  rt::Error ParseWithSource(std::span<const std::string> args, std::string_view source);
  rt::Error CheckSources(std::span<const std::string> args,
                         const std::map<std::string, std::string>& env,
                         std::map<std::string, std::string>* contents) const;
  [[noreturn]] static void WriteAndExit(const std::string& text);

  bool initialized_ = false;
  bool version_ = false;
  bool help_ = false;
  bool help_json_ = false;
  std::set<std::string, std::less<>> hidden_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::map<std::string, Sensitivity, std::less<>> sensitive_;
  std::unique_ptr<ParameterStoreClient> ssm_client_;
  int scrub_argc_ = 0;
  char** scrub_argv_ = nullptr;
};

template <typename T>
void Config::Add(T* var, std::string_view name, std::string_view usage) {
  if constexpr (IsPlainKind<T>) {
    Var(std::make_unique<PlainValue<T>>(var), name, usage);
  } else if constexpr (IsCustomValue<T>) {
    Var(std::make_unique<CustomValue<T>>(var), name, usage);
  } else {
    rt::Panicf("variable type not supported for option %s", name);
  }
}

// Applies `values` to the options of `set` that are not set yet, recording
// `source` in *sources for each success. Goes through every entry; returns
// the error of the last one that failed.
rt::Error ApplyValues(FlagSet& set, const std::map<std::string, std::string>& values,
                      std::string_view source,
                      std::map<std::string, std::string, std::less<>>* sources);

// Reads one JSON configuration file into the options of `set` that are not
// set yet. A file that cannot be opened is an error only when `must_open`.
// Only a regular file or a pipe is read, and at most 16 MiB of it. With
// `contents`, a file read once is taken from there the next time, so a pipe
// serves every pass.
rt::Error ApplyFile(FlagSet& set, const std::string& path, bool must_open,
                    std::map<std::string, std::string, std::less<>>* sources,
                    std::map<std::string, std::string>* contents = nullptr);

}  // namespace qx::config

#endif  // QX_CONFIG_CONFIG_H_
