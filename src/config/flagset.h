// The option parser: registered options by name, the set of options that
// some source has set, and the command-line syntax.
//
// Syntax of one argument list: "-name" or "--name", a value after "=" or,
// for options that are not boolean, as the next argument; a boolean written
// without "=" becomes true. Parsing stops at the first argument that is not
// an option, at "-" alone, or after "--". Errors use the parser's messages
// ("flag provided but not defined: -x", "invalid value \"v\" for flag -x:
// ...", "flag needs an argument: -x", "bad flag syntax: ...").
//
// Registering a name twice is a programming error: a panic with
// "<set name> flag redefined: <name>". Not thread-safe; the start-up thread
// registers and parses before any other task runs.
#ifndef QX_CONFIG_FLAGSET_H_
#define QX_CONFIG_FLAGSET_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::config {

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<Value> value;
  std::string def_value;  // the value's text at registration
};

class FlagSet {
 public:
  explicit FlagSet(std::string name = "") : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;
  virtual ~FlagSet() = default;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  // Registers `value` under `name`; its current text is the default.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);
  // Registers a custom value type bound to *p.
  template <IsCustomValue T>
  void Var(T* p, std::string_view name, std::string_view usage) {
    Var(std::make_unique<CustomValue<T>>(p), name, usage);
  }
  // Registration of the plain kinds: *p takes `def` and is bound.
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void DurationVar(rt::Duration* p, std::string_view name, rt::Duration def,
                   std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def,
                 std::string_view usage);
  // New variables owned by the set; the pointers stay valid while it lives.
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);

  // Parses one argument list (see the header comment). Options it sets
  // count as set.
  rt::Error Parse(std::span<const std::string> args);
  // Sets a registered option from text and counts it as set;
  // "no such flag -x" for an unknown name.
  rt::Error Set(std::string_view name, std::string_view text);

  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }
  // Forgets which options were set; values stay.
  void ClearSet() { actual_.clear(); }
  // Every registered option, in ascending order of name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // The options that have been set, in ascending order of name.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  size_t size() const { return formal_.size(); }

  // An independent set with clones of every value and the same set-ness.
  FlagSet CloneSet() const;

 private:
  // One option of `args` starting at *i; false when parsing stops.
  rt::Result<bool> ParseOne(std::span<const std::string> args, size_t* i);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
};

}  // namespace qx::config

#endif  // QX_CONFIG_FLAGSET_H_
