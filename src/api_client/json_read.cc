/*
 * Turns JSON text into C++ values. ParseFirst builds a document tree from the first value in the
 * text, and the FromJSON overloads then copy one node each into a target. Problems are recorded in
 * the JsonReader that is passed along rather than returned, and it keeps the earliest one, so a
 * walk can go on past a bad node and still fill its siblings. The scalar overloads leave the
 * target as it was when the node is null.
 */
#include <string>

#include "api_client/json.h"
#include "rt/fmt.h"

namespace qx::api_client {

const rt::Error kEOF = rt::Error::New("EOF");

// Works on groups of four characters, each carrying 24 bits. For "Zg==", Z is 25 and g is 32, so
// the top byte of v is 102, the letter f, and the two pads suppress the other two bytes. After a
// false return, out may still hold the groups decoded before the bad one.
bool Base64Decode(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group. Elsewhere '=' goes on to
      // val and is refused, as in "a=bc".
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = val(c);
      if (d < 0 || pad > 0) return false;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    *out += static_cast<char>(v >> 16);
    if (pad < 2) *out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) *out += static_cast<char>(v & 0xFF);
  }
  return true;
}

std::string_view JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Joins the path with dots, so the steps data and id read as "field data.id" in the message.
void JsonReader::TypeError(std::string_view json_type, std::string_view go_type) {
  if (err_) return;
  std::string where;
  for (const auto& p : path) where += (where.empty() ? "" : ".") + p;
  err_ = rt::Error::New("json: cannot unmarshal " + std::string(json_type) +
                        (where.empty() ? " into Go value" : " into Go struct field " + where) +
                        " of type " + std::string(go_type));
}

void JsonReader::Fail(rt::Error err) {
  if (!err_) err_ = std::move(err);
}

void FromJSON(const nlohmann::json& j, std::string* out, JsonReader& r) {
  if (j.is_null()) return;
  if (!j.is_string()) return r.TypeError(JsonTypeName(j), "string");
  *out = j.get<std::string>();
}

void FromJSON(const nlohmann::json& j, bool* out, JsonReader& r) {
  if (j.is_null()) return;
  if (!j.is_boolean()) return r.TypeError(JsonTypeName(j), "bool");
  *out = j.get<bool>();
}

void FromJSON(const nlohmann::json& j, double* out, JsonReader& r) {
  if (j.is_null()) return;
  if (!j.is_number()) return r.TypeError(JsonTypeName(j), "float64");
  *out = j.get<double>();
}

// Null is not skipped here: it is stored as the text null. The text comes from the parsed tree, so
// the input's spacing is gone.
void FromJSON(const nlohmann::json& j, RawJSON* out, JsonReader&) { out->text = j.dump(); }

void FromJSON(const nlohmann::json& j, Bytes* out, JsonReader& r) {
  if (j.is_null()) return;
  if (!j.is_string()) return r.TypeError(JsonTypeName(j), "[]uint8");
  if (!Base64Decode(j.get_ref<const std::string&>(), &out->data)) {
    r.Fail(rt::Error::New("illegal base64 data in input"));
  }
}

void FromJSON(const nlohmann::json& j, nlohmann::json* out, JsonReader&) { *out = j; }

// Shared range check for integer targets. The number goes to bits as 64 raw bits, a negative one
// in two's complement, and bits may be used only when ok is true.
void FromJSONInt(const nlohmann::json& j, int64_t min, uint64_t max, bool as_text,
                 std::string_view go_type, uint64_t* bits, bool* ok, JsonReader& r) {
  *ok = false;
  if (j.is_null()) return;
  if (as_text) {
    if (!j.is_string()) {
      r.Fail(rt::Error::New("json: invalid use of ,string struct tag, trying to unmarshal " +
                            j.dump() + " into " + std::string(go_type)));
      return;
    }
    const std::string& s = j.get_ref<const std::string&>();
    // With exceptions off, bad text comes back as a discarded value. The whole string must be one
    // number: "5" passes, "5 x" does not.
    nlohmann::json inner = nlohmann::json::parse(s, nullptr, false);
    if (inner.is_discarded() || !inner.is_number()) {
      r.Fail(rt::Error::New("json: invalid use of ,string struct tag, trying to unmarshal " +
                            rt::Quote(s) + " into " + std::string(go_type)));
      return;
    }
    return FromJSONInt(inner, min, max, false, go_type, bits, ok, r);
  }
  if (!j.is_number()) return r.TypeError(JsonTypeName(j), go_type);
  std::string text = j.dump();
  // The parser turns integers too large for 64 bits into floats, so they are refused here along
  // with 1.5.
  if (j.is_number_float()) return r.TypeError("number " + text, go_type);
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > max) return r.TypeError("number " + text, go_type);
    *bits = v;
  } else {
    int64_t v = j.get<int64_t>();
    // The v > 0 test guards the cast, since -1 would become a huge unsigned value.
    if (v < min || (v > 0 && static_cast<uint64_t>(v) > max)) {
      return r.TypeError("number " + text, go_type);
    }
    *bits = static_cast<uint64_t>(v);
  }
  *ok = true;
}

namespace {

// Keeps where the parser gave up, for a decoder-like message.
struct FirstValueParser : nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  explicit FirstValueParser(nlohmann::json& result) : Base(result, false) {}
  template <typename E>
  bool parse_error(size_t position, const std::string& token, const E& ex) {
    error_position = position;
    error_token = token;
    return Base::parse_error(position, token, ex);
  }
  size_t error_position = 0;
  std::string error_token;
};

}  // namespace

// The last argument of sax_parse lets it stop after one value, so trailing text is ignored. A
// cut-off {"a": has five characters; the parser also counts its read of the end, so the position
// is 6, which is in.size() + 1.
rt::Result<nlohmann::json> ParseFirst(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return kEOF;
  std::string_view in = text.substr(start);
  nlohmann::json result;
  FirstValueParser sax(result);
  bool ok = nlohmann::json::sax_parse(in.begin(), in.end(), &sax,
                                      nlohmann::json::input_format_t::json, false);
  if (ok && !sax.is_errored()) return result;
  // A value cut short reads as an early end of input; otherwise name the
  // character the parser stopped at.
  if (sax.error_position >= in.size() + 1 || sax.error_token.empty()) {
    return rt::Error::New("unexpected EOF");
  }
  std::string c(1, sax.error_token.back());
  if (sax.error_position <= 1) {
    return rt::Error::New("invalid character '" + c + "' looking for beginning of value");
  }
  // Adding start makes the offset count from the beginning of text, skipped whitespace included.
  return rt::Error::New("invalid character '" + c + "' at offset " +
                        std::to_string(start + sax.error_position));
}

}  // namespace qx::api_client
