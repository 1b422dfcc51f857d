// The checks of SplitCopyLine against a plain reading of the format, for
// its test and its fuzz target: CopyLineDiff splits `line` with fields and
// scratch kept from earlier lines, as Rows keeps them, and says how the
// result differs from the reference ("" when it does not): other fields,
// another error, or a field without a backslash that is not a view into
// the line.
#ifndef QX_DBCONTROL_PQ_COPYTEXT_REFERENCE_H_
#define QX_DBCONTROL_PQ_COPYTEXT_REFERENCE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbcontrol/pq/copytext.h"

namespace qx::pq::copytext_reference {

using Fields = std::vector<std::optional<std::string>>;  // nullopt: NULL

struct Reference {
  Fields fields;
  std::vector<bool> plain;  // the field held no backslash
};

// The format read byte by byte: nullopt for a malformed line.
inline std::optional<Reference> Split(std::string_view line) {
  std::vector<std::string> raws(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\t') {
      raws.emplace_back();
    } else if (line[i] == '\\') {
      if (i + 1 == line.size()) return std::nullopt;
      raws.back() += line.substr(i++, 2);
    } else {
      raws.back() += line[i];
    }
  }
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Reference out;
  for (const std::string& raw : raws) {
    out.plain.push_back(raw.find('\\') == std::string::npos);
    if (raw == "\\N") {
      out.fields.emplace_back();
      continue;
    }
    std::string v;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        v += raw[i];
        continue;
      }
      const char c = raw[++i];
      const std::string_view controls = "b\bf\fn\nr\rt\tv\v";
      if (size_t at = controls.find(c); at != std::string_view::npos && at % 2 == 0) {
        v += controls[at + 1];
      } else if (c == 'x' && i + 1 < raw.size() && hex(raw[i + 1]) >= 0) {
        int x = hex(raw[++i]);
        if (i + 1 < raw.size() && hex(raw[i + 1]) >= 0) x = x * 16 + hex(raw[++i]);
        v += static_cast<char>(x);
      } else if (octal(c)) {
        int x = c - '0';
        for (int k = 0; k < 2 && i + 1 < raw.size() && octal(raw[i + 1]); ++k) {
          x = x * 8 + raw[++i] - '0';
        }
        v += static_cast<char>(x & 0xff);
      } else {
        v += c;
      }
    }
    out.fields.emplace_back(std::move(v));
  }
  return out;
}

inline std::string CopyLineDiff(std::string_view line, std::vector<CopyField>* fields,
                                std::string* scratch) {
  const std::optional<Reference> want = Split(line);
  const std::string_view why = SplitCopyLine(line, fields, scratch);
  if (!want) {
    if (why == "a backslash ends the line") return "";
    return "malformed, but SplitCopyLine says \"" + std::string(why) + "\"";
  }
  if (!why.empty()) return "well formed, but SplitCopyLine says \"" + std::string(why) + "\"";
  if (fields->size() != want->fields.size()) {
    return std::to_string(fields->size()) + " fields, the reference " +
           std::to_string(want->fields.size());
  }
  for (size_t i = 0; i < fields->size(); ++i) {
    const CopyField& f = (*fields)[i];
    const std::optional<std::string> got =
        f.null ? std::nullopt : std::optional<std::string>(std::string(f.value));
    if (got != want->fields[i]) return "field " + std::to_string(i) + " differs";
    const bool in_line = f.value.data() >= line.data() &&
                         f.value.data() + f.value.size() <= line.data() + line.size();
    if (want->plain[i] && !in_line) {
      return "field " + std::to_string(i) + " is not a view into the line";
    }
  }
  return "";
}

}  // namespace qx::pq::copytext_reference

#endif  // QX_DBCONTROL_PQ_COPYTEXT_REFERENCE_H_
