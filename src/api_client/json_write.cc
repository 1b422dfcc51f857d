/*
 * Builds JSON text piece by piece in JsonWriter. Every value and key first passes through
 * Separate, which decides on the comma from a stack with one entry per open container. A failure
 * does not stop the writing: the first error is kept, null stands in for the bad value, and Finish
 * hands back the error instead of the text. Begin and End calls must pair up, and inside an object
 * each value must follow a Key.
 */
#include "api_client/json.h"

#include <charconv>
#include <cmath>

#include "rt/fmt.h"

namespace qx::api_client {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  // The cast to unsigned keeps bytes from 0x80 up from turning negative in the comparisons below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII
  // characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of s counts as
  // invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above 0x10FFFF. E2 80 A8 gives 0x2028 and
  // passes; E0 80 80 gives 0 and fails.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// Walks s by character and not by byte, so a valid multi-byte sequence is copied whole.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control characters and the characters that matter to HTML are
          // escaped so the text can be embedded anywhere.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid character right after a bad byte is still found.
      ++i;
      continue;
    }
    // Matches U+2028 and U+2029, whose last bytes 0xA8 and 0xA9 differ only in the lowest bit that
    // the mask clears.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Recurses through the tree and emits each node with the writer's own calls, so commas and escapes
// follow the same rules as for records. It is a template because json and ordered_json are
// different types.
void WriteAny(JsonWriter& w, const auto& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      w.Null();
      break;
    case json::value_t::boolean:
      w.Bool(v.template get<bool>());
      break;
    case json::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      w.Uint(v.template get<uint64_t>());
      break;
    case json::value_t::number_float:
      w.Float(v.template get<double>());
      break;
    case json::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      break;
    case json::value_t::binary:
      w.Base64(std::string(v.get_binary().begin(), v.get_binary().end()));
      break;
    case json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteAny(w, e);
      w.EndArray();
      break;
    case json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteAny(w, it.value());
      }
      w.EndObject();
      break;
  }
}

// Text of the JSON value at the start of `text`, whitespace between tokens
// dropped and strings re-escaped like the writer does. Empty when invalid.
bool Compact(std::string_view text, std::string* out) {
  // Accepts only a text that is one JSON value as a whole. The scan below relies on this: it
  // checks no syntax itself and copies everything outside strings except whitespace, so 2.50 stays
  // 2.50.
  if (!nlohmann::json::accept(text)) return false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      *out += c;
      ++i;
      continue;
    }
    // Copy the string token as it is, except for the HTML characters.
    size_t j = i + 1;
    *out += '"';
    while (j < text.size() && text[j] != '"') {
      if (text[j] == '\\') {
        // The backslash and the next character go together, so an escaped quote does not end the
        // string.
        out->append(text.substr(j, 2));
        j += 2;
        continue;
      }
      char d = text[j];
      if (d == '<' || d == '>' || d == '&') {
        *out += "\\u00";
        *out += kHex[static_cast<unsigned char>(d) >> 4];
        *out += kHex[d & 0xF];
      } else {
        *out += d;
      }
      ++j;
    }
    *out += '"';
    i = j + 1;
  }
  return true;
}

}  // namespace

// Three bytes become four characters. For "f", 0x66 shifted up by 16 gives the indexes 25 and 32,
// which are Z and g, and two pads complete "Zg==".
std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < data.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// For {"a":1,"b":2}, the key a finds the entry true, adds no comma and sets it to false. The value
// 1 only clears after_key_, and the key b then gets its comma. At top level the stack is empty and
// nothing is added.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate, because the comma before the brace belongs to the enclosing container.
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}

void JsonWriter::Base64(std::string_view bytes) {
  Separate();
  out_ += '"';
  out_ += Base64Encode(bytes);
  out_ += '"';
}

void JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
}

void JsonWriter::Float(double v) {
  Separate();
  if (std::isnan(v) || std::isinf(v)) {
    Fail(rt::Error::New("json: unsupported value: " + rt::FormatFloatShortest(v)));
    out_ += "null";
    return;
  }
  // Fixed notation unless the magnitude is tiny or huge; exponents without
  // a leading zero ("1e-7").
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded by name, since it is below 1e-6 but should print as 0.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    // to_chars writes at least two exponent digits, so 1e-07 loses its zero here, while 1e-10 has
    // a 1 in that place and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  std::string compact;
  if (!Compact(json, &compact)) {
    // Quotes at most the first 50 bytes, which keeps the message short for large input.
    Fail(rt::Error::New("json: error calling MarshalJSON for type json.RawMessage: invalid JSON " +
                        rt::Quote(json.substr(0, 50))));
    out_ += "null";
    return;
  }
  out_ += compact;
}

void JsonWriter::Fail(rt::Error err) {
  if (!err_) err_ = std::move(err);
}

// Callable only on an rvalue, since the text is moved out and the writer is spent afterwards.
rt::Result<std::string> JsonWriter::Finish() && {
  if (err_) return err_;
  return std::move(out_);
}

// Object members come out in insertion order here, and sorted by key in the overload below.
void WriteValue(JsonWriter& w, const nlohmann::ordered_json& v) { WriteAny(w, v); }
void WriteValue(JsonWriter& w, const nlohmann::json& v) { WriteAny(w, v); }

}  // namespace qx::api_client
