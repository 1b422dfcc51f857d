/*
 * Parses a binding list in two steps: ParseBindings first peels off an optional namespace with its
 * parentheses, then splits the rest at commas and normalises each address. One bad item rejects
 * the whole text.
 */
#include "sys/ps/ps.h"

#include "xnet/addr.h"

namespace qx::ps {
namespace {

// Keeps empty pieces, so "a," gives "a" and "", and an empty text gives one empty piece. The
// pieces point into the caller's text.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep)) {
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  parts.push_back(s);
  return parts;
}

}  // namespace

std::string Bindings::GetBinds() const {
  std::string out;
  for (const std::string& b : bind) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text) {
  Bindings b;
  if (text.find('@') != std::string_view::npos) {
    std::vector<std::string_view> parts = Split(text, "@(");
    // The size check rejects "db@()", whose second part is just ")".
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || !parts[1].ends_with(')')) {
      return std::nullopt;
    }
    b.ns = std::string(parts[0]);
    text = parts[1].substr(0, parts[1].size() - 1);
  }
  for (std::string_view item : Split(text, ",")) {
    std::string norm = xnet::GetBindStr(item);
    if (norm.empty()) return std::nullopt;
    b.bind.push_back(std::move(norm));
  }
  if (b.bind.empty()) return std::nullopt;
  return b;
}

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

}  // namespace qx::ps
