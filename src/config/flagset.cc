/*
 * Registers options, sets them from text and copies whole sets, around two collections: formal_
 * owns each option by name, and actual_ names those that were set. Registration runs through Var,
 * so options must be registered before Parse or Set can find them. Both look the name up, let the
 * Value convert and store the text, and add the name to actual_ only when that succeeds.
 */
#include "config/flagset.h"

#include "rt/fmt.h"
#include "rt/panic.h"

namespace qx::config {

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  if (formal_.find(name) != formal_.end()) {
    rt::Panicf("%s flag redefined: %s", name_, name);
  }
  Flag f;
  f.name = std::string(name);
  f.usage = std::string(usage);
  // Taken before the value is moved away; later calls to Set leave this text alone.
  f.def_value = value->String();
  f.value = std::move(value);
  // The key is copied from f.name before f is moved, because a pair builds its first member first.
  formal_.emplace(f.name, std::move(f));
}

// *p takes the default before Var runs, because Var records the variable's current text as the
// default. The typed helpers below keep the same order.
void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<PlainValue<bool>>(p), name, usage);
}
void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<PlainValue<int64_t>>(p), name, usage);
}
void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<PlainValue<uint64_t>>(p), name, usage);
}
void FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<PlainValue<double>>(p), name, usage);
}
void FlagSet::DurationVar(rt::Duration* p, std::string_view name, rt::Duration def,
                          std::string_view usage) {
  *p = def;
  Var(std::make_unique<PlainValue<rt::Duration>>(p), name, usage);
}
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                        std::string_view usage) {
  *p = std::string(def);
  Var(std::make_unique<PlainValue<std::string>>(p), name, usage);
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_unique<PlainValue<bool>>(def);
  // The storage is on the heap and owned by the value, so p stays valid when the value moves into
  // formal_.
  bool* p = v->get();
  Var(std::move(v), name, usage);
  return p;
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  auto v = std::make_unique<PlainValue<std::string>>(std::string(def));
  std::string* p = v->get();
  Var(std::move(v), name, usage);
  return p;
}

// On an error, options set by earlier arguments keep their new values and stay in actual_.
rt::Error FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  for (;;) {
    auto more = ParseOne(args, &i);
    if (!more.ok()) return more.error();
    if (!*more) return {};
  }
}

rt::Result<bool> FlagSet::ParseOne(std::span<const std::string> args, size_t* i) {
  if (*i >= args.size()) return false;
  const std::string& s = args[*i];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++*i;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return rt::Errorf("bad flag syntax: %s", s);
  }
  ++*i;
  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "--a=b=c" sets a to "b=c". "-a=" counts as an empty value, so the
  // next argument is not taken.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) return rt::Errorf("flag provided but not defined: -%s", name);
  Value& v = *it->second.value;
  if (v.IsBoolFlag()) {
    // A boolean never takes the next argument: in "-v false", v becomes true and "false" then
    // stops the parsing.
    if (!has_value) value = "true";
    if (rt::Error err = v.Set(value)) {
      return rt::Errorf("invalid boolean value %q for -%s: %v", value, name, err);
    }
  } else {
    // The next argument is taken even if it starts with "-", so "-n -5" gives n the text "-5".
    if (!has_value && *i < args.size()) {
      value = args[*i];
      ++*i;
      has_value = true;
    }
    if (!has_value) return rt::Errorf("flag needs an argument: -%s", name);
    if (rt::Error err = v.Set(value)) {
      return rt::Errorf("invalid value %q for flag -%s: %v", value, name, err);
    }
  }
  actual_.insert(name);
  return true;
}

rt::Error FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return rt::Errorf("no such flag -%v", name);
  if (rt::Error err = it->second.value->Set(text)) return err;
  actual_.insert(std::string(name));
  return {};
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  // The pointer leads into a map node, so registering more options does not invalidate it.
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) {
    if (actual_.count(name) > 0) fn(flag);
  }
}

FlagSet FlagSet::CloneSet() const {
  FlagSet out(name_);
  for (const auto& [name, flag] : formal_) {
    Flag f;
    f.name = flag.name;
    f.usage = flag.usage;
    // Copied, not read from the value, which may have changed since registration.
    f.def_value = flag.def_value;
    // The clone owns its storage, so setting it leaves the bound variable untouched.
    f.value = flag.value->Clone();
    out.formal_.emplace(name, std::move(f));
  }
  out.actual_ = actual_;
  return out;
}

}  // namespace qx::config
