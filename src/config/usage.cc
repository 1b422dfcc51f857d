// Help, JSON help and the version line of the option set.
#include <cstdio>

#include "config/config.h"
#include "rt/fmt.h"
#include "rt/utf8.h"

namespace qx::config {
namespace {

// Width of the option column in UsageText. One more blank follows it, so descriptions start after
// 31 characters.
constexpr size_t kUsageColumn = 30;

// Counts decoded characters, not bytes, so that padding lines up for text outside ASCII: "é"
// counts 1 though it takes two bytes.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto [r, len] = rt::DecodeUtf8(s);
    s.remove_prefix(len);
    ++n;
  }
  return n;
}

// A JSON string literal as the backend's tools write it: no HTML escaping,
// control characters escaped, invalid UTF-8 replaced.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    auto [r, len] = rt::DecodeUtf8(s);
    // A properly encoded U+FFFD also decodes to kRuneError but takes three bytes, so the length
    // tells it from a bad byte.
    const bool invalid = r == rt::kRuneError && len == 1;
    if (invalid) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r < 0x20) {
      // The value is below 0x20, so two zeros are fixed and two hex digits complete the escape:
      // 0x1f adds "1" and "f".
      out += "\\u00";
      out += kHex[r >> 4];
      out += kHex[r & 0xf];
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // The source bytes are copied, so multi-byte characters stay unescaped.
      out += s.substr(0, len);
    }
    s.remove_prefix(len);
  }
  out += '"';
}

}  // namespace

std::string Config::VersionLine() const { return rt::Sprintf("%s version %v\n", Name, Version); }

std::string Config::UsageText(bool show_hidden) const {
  std::string out = rt::Sprintf("%s is %s\n\n", Name, Synopsis);
  // Both tables use this test, so they list the same options.
  auto shown = [&](const Flag& f) { return show_hidden || !IsHidden(f.name); };
  VisitAll([&](const Flag& f) {
    if (!shown(f)) return;
    std::string head = rt::Sprintf("  -%s=%q", f.name, Shown(f, f.def_value));
    // Bytes decide the line break, characters the padding. A head of 9 ASCII characters gets 21
    // blanks; one of exactly 30 gets none and stays on its line.
    if (head.size() > kUsageColumn) {
      head += "\n" + std::string(kUsageColumn, ' ');
    } else {
      head += std::string(kUsageColumn - std::min(kUsageColumn, CharCount(head)), ' ');
    }
    out += head + " " + f.usage + "\n";
  });
  // Heading and rows line up: 6 + 25 characters before "Current value" equal 3 + 27 + 1 in a row,
  // and 31 + 13 gives the 44 dashes.
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  VisitAll([&](const Flag& f) {
    if (shown(f)) out += rt::Sprintf("  -%-27s %q\n", f.name, Shown(f, f.value->String()));
  });
  return out;
}

std::string Config::UsageJSONText() const {
  std::string out = "{\"name\":";
  AppendJSONString(out, Name);
  out += ",\"version\":";
  AppendJSONString(out, Version.String());
  // An empty synopsis drops the whole member, while name and version are written even when empty.
  if (!Synopsis.empty()) {
    out += ",\"synopsis\":";
    AppendJSONString(out, Synopsis);
  }
  out += ",\"options\":[";
  bool first = true;
  VisitAll([&](const Flag& f) {
    if (IsHidden(f.name)) return;
    // The comma depends on what was already written, not on position, so a hidden first option
    // leaves no stray comma.
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    AppendJSONString(out, f.name);
    out += ",\"description\":";
    AppendJSONString(out, f.usage);
    out += ",\"default\":";
    AppendJSONString(out, Shown(f, f.def_value));
    out += '}';
  });
  out += "]}\n";
  return out;
}

void Config::Usage(bool show_hidden) const {
  const std::string text = UsageText(show_hidden);
  // Written by length and not as a format, so percent signs in the text come out unchanged.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void Config::UsageJSON() const {
  const std::string text = UsageJSONText();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace qx::config
