/*
 * Turns a Pretty tree into text by walking it recursively. Each composite node writes its type,
 * renders its children into separate strings and hands them to Contents, which adds braces,
 * separators and line breaks.
 */
#include "common/prettyprint.h"

namespace qx::common {

namespace {

void Render(const Pretty& v, bool multi, bool text_mode, const std::string& indent,
            std::string& out);

// With parts "A: 1" and "B: 2" the single-line result is {A: 1, B: 2}. In multi-line mode each
// part starts a new line at inner, and the closing brace follows the last part directly.
void Contents(const std::vector<std::string>& parts, bool multi, const std::string& inner,
              std::string& out) {
  out += multi ? "{\n" + inner : "{";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += multi ? ",\n" + inner : ", ";
    out += parts[i];
  }
  out += '}';
}

void Render(const Pretty& v, bool multi, bool text_mode, const std::string& indent,
            std::string& out) {
  const std::string inner = multi ? indent + "  " : indent;
  // Passes text_mode down, so nested records follow the same choice as the outermost one.
  auto sub = [&](const Pretty& p) {
    std::string s;
    Render(p, multi, text_mode, inner, s);
    return s;
  };
  switch (v.kind) {
    case Pretty::Kind::kScalar:
      out += v.scalar;
      return;
    case Pretty::Kind::kReference:
      if (v.absent || v.items.empty()) {
        out += "nil";
      } else {
        out += '&';
        // Keeps indent rather than inner: a reference adds only a prefix, not a nesting level.
        Render(v.items[0], multi, text_mode, indent, out);
      }
      return;
    case Pretty::Kind::kRecord: {
      out += v.type;
      std::vector<std::string> parts;
      if (text_mode && v.text) {
        std::string t = *v.text;
        if (!multi) {
          // Done before quoting, so line breaks in the text show as spaces in single-line output.
          for (char& c : t) {
            if (c == '\n') c = ' ';
          }
        }
        out += multi ? "{\n" + inner : "{";
        out += rt::Quote(t);
        out += '}';
        return;
      }
      for (size_t i = 0; i < v.names.size(); ++i)
        parts.push_back(v.names[i] + ": " + sub(v.values[i]));
      Contents(parts, multi, inner, out);
      return;
    }
    case Pretty::Kind::kSequence: {
      out += "[]" + v.type;
      // Absent and empty differ: for int elements on one line, []int(nil) against []int{}.
      if (v.absent) {
        out += "(nil)";
        return;
      }
      std::vector<std::string> parts;
      for (const auto& e : v.items) parts.push_back(sub(e));
      Contents(parts, multi, inner, out);
      return;
    }
    case Pretty::Kind::kMap: {
      out += "map[" + v.type + "]" + v.type2;
      if (v.absent) {
        out += "(nil)";
        return;
      }
      std::vector<std::string> parts;
      // names and values run in parallel, so both need the same length. Keys are quoted as they
      // stand, without escaping.
      for (size_t i = 0; i < v.names.size(); ++i)
        parts.push_back("\"" + v.names[i] + "\": " + sub(v.values[i]));
      Contents(parts, multi, inner, out);
      return;
    }
  }
}

}  // namespace

Pretty AbsentSequence(std::string elem_type) {
  Pretty p;
  p.kind = Pretty::Kind::kSequence;
  p.type = std::move(elem_type);
  p.absent = true;
  return p;
}

Pretty AbsentMap(std::string key_type, std::string value_type) {
  Pretty p;
  p.kind = Pretty::Kind::kMap;
  p.type = std::move(key_type);
  p.type2 = std::move(value_type);
  p.absent = true;
  return p;
}

std::string PrettyPrint(bool multi_line, const Pretty& value) {
  std::string out;
  Render(value, multi_line, true, "", out);
  return out;
}

std::string PrettyPrintRaw(bool multi_line, const Pretty& value) {
  std::string out;
  Render(value, multi_line, false, "", out);
  return out;
}

}  // namespace qx::common
