// JSON in the form the backend reads and writes.
//
// Writing follows the backend's conventions: compact output, members in the
// order a record lists them (map members in ascending key order), floats in
// their shortest exact form, "<", ">", "&", U+2028 and U+2029 escaped as
// \u sequences, invalid UTF-8 replaced by \ufffd. NaN and infinities cannot
// be written: the writer keeps the first such error and Finish returns it,
// so nothing half-written is ever sent.
//
// Records (marked by `using JsonRecord = void;`) describe their members
// once, in a static template
//   template <typename Self, typename V> static void Fields(Self& self, V& v)
// calling v(key, member, flags) per member; the same description serves
// writing (ToJSON) and reading (FromJSON). Flags: kOmitEmpty leaves the
// member out when it is zero/false/empty/absent; kAsText writes an integer
// as a JSON string of decimal digits (and reads it back from one); kBase64
// writes a byte string as standard base64. A list or map member that is
// empty and not kOmitEmpty is written as null, like an absent one; an empty
// list or map given as a whole body is written as [] or {}.
//
// Reading is lenient the same way: unknown keys are ignored, missing keys
// and nulls leave members unchanged, and a value of the wrong type leaves its
// member unchanged and is reported as the first error after the rest has
// been read.
#ifndef QX_API_CLIENT_JSON_H_
#define QX_API_CLIENT_JSON_H_

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rt/error.h"

namespace qx::api_client {

enum FieldFlags : unsigned {
  kOmitEmpty = 1,
  kAsText = 2,
  kBase64 = 4,
};

// A JSON value kept as its text; written as that value (compacted), read
// as the value's raw text.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// A byte string written as one base64 JSON string.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; false on malformed input.
bool Base64Decode(std::string_view text, std::string* out);

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Base64(std::string_view bytes);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(double v);
  void Bool(bool v);
  void Null();
  // Writes the JSON text `json` compacted; invalid JSON is an error.
  void Raw(std::string_view json);
  void Fail(rt::Error err);
  // The text, or the first error met.
  rt::Result<std::string> Finish() &&;

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  rt::Error err_;
};

// Writes a parsed JSON value (object members in their stored order).
void WriteValue(JsonWriter& w, const nlohmann::ordered_json& v);
void WriteValue(JsonWriter& w, const nlohmann::json& v);

// Collects the first decoding error and the path to it.
class JsonReader {
 public:
  void TypeError(std::string_view json_type, std::string_view go_type);
  void Fail(rt::Error err);
  const rt::Error& error() const { return err_; }
  std::vector<std::string> path;  // record and key names, for messages

 private:
  rt::Error err_;
};

// The JSON type name of a value, as decoders name it in errors.
std::string_view JsonTypeName(const nlohmann::json& v);

namespace json_internal {

// Records mark themselves with `using JsonRecord = void;`.
template <typename T>
concept Record = requires {
  typename T::JsonRecord;
};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace json_internal

// ---- writing ----

inline void ToJSON(JsonWriter& w, std::string_view s) { w.String(s); }
inline void ToJSON(JsonWriter& w, const std::string& s) { w.String(s); }
inline void ToJSON(JsonWriter& w, const char* s) { w.String(s); }
inline void ToJSON(JsonWriter& w, bool b) { w.Bool(b); }
inline void ToJSON(JsonWriter& w, const RawJSON& r) {
  if (r.text.empty()) {
    w.Null();
  } else {
    w.Raw(r.text);
  }
}
inline void ToJSON(JsonWriter& w, const Bytes& b) { w.Base64(b.data); }
inline void ToJSON(JsonWriter& w, const nlohmann::json& v) { WriteValue(w, v); }
inline void ToJSON(JsonWriter& w, const nlohmann::ordered_json& v) { WriteValue(w, v); }
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void ToJSON(JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.Int(v);
  } else {
    w.Uint(v);
  }
}
template <typename T>
requires std::is_floating_point_v<T>
void ToJSON(JsonWriter& w, T v) { w.Float(static_cast<double>(v)); }
template <typename T>
void ToJSON(JsonWriter& w, const std::optional<T>& v);
template <typename T>
void ToJSON(JsonWriter& w, const std::vector<T>& v);
template <typename T>
void ToJSON(JsonWriter& w, const std::map<std::string, T>& v);
template <json_internal::Record T>
void ToJSON(JsonWriter& w, const T& record);

class FieldWriter {
 public:
  explicit FieldWriter(JsonWriter& w) : w_(w) {}
  template <typename T>
  void operator()(std::string_view key, const T& v, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && json_internal::IsEmpty(v)) return;
    w_.Key(key);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (flags & kAsText) {
        w_.String(std::to_string(v));
        return;
      }
    }
    if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::string>) {
      if (flags & kBase64) {
        if constexpr (std::is_same_v<T, std::string>) {
          w_.Base64(v);
        } else if (v) {
          w_.Base64(*v);
        } else {
          w_.Null();
        }
        return;
      }
    }
    if constexpr (json_internal::IsVector<T>::value || json_internal::IsMap<T>::value) {
      if (v.empty()) {
        w_.Null();
        return;
      }
    }
    ToJSON(w_, v);
  }

 private:
  JsonWriter& w_;
};

template <typename T>
void ToJSON(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    ToJSON(w, *v);
  } else {
    w.Null();
  }
}
template <typename T>
void ToJSON(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) ToJSON(w, e);
  w.EndArray();
}
template <typename T>
void ToJSON(JsonWriter& w, const std::map<std::string, T>& v) {
  w.BeginObject();
  for (const auto& [k, e] : v) {
    w.Key(k);
    ToJSON(w, e);
  }
  w.EndObject();
}
template <json_internal::Record T>
void ToJSON(JsonWriter& w, const T& record) {
  w.BeginObject();
  FieldWriter fw(w);
  T::Fields(record, fw);
  w.EndObject();
}

// Compact JSON text of any writable value, or the writer's error.
template <typename T>
rt::Result<std::string> Marshal(const T& v) {
  JsonWriter w;
  ToJSON(w, v);
  return std::move(w).Finish();
}

// ---- reading ----

void FromJSON(const nlohmann::json& j, std::string* out, JsonReader& r);
void FromJSON(const nlohmann::json& j, bool* out, JsonReader& r);
void FromJSON(const nlohmann::json& j, double* out, JsonReader& r);
void FromJSON(const nlohmann::json& j, RawJSON* out, JsonReader& r);
void FromJSON(const nlohmann::json& j, Bytes* out, JsonReader& r);
void FromJSON(const nlohmann::json& j, nlohmann::json* out, JsonReader& r);
// Integers of any width; `as_text` reads a JSON string of digits.
void FromJSONInt(const nlohmann::json& j, int64_t min, uint64_t max, bool as_text,
                 std::string_view go_type, uint64_t* bits, bool* ok, JsonReader& r);

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void FromJSON(const nlohmann::json& j,
                                                                          T* out, JsonReader& r,
                                                                          bool as_text = false) {
  uint64_t bits = 0;
  bool ok = false;
  FromJSONInt(j, static_cast<int64_t>(std::numeric_limits<T>::min()),
              static_cast<uint64_t>(std::numeric_limits<T>::max()), as_text,
              std::is_signed_v<T> ? "int" + std::to_string(8 * sizeof(T))
                                  : "uint" + std::to_string(8 * sizeof(T)),
              &bits, &ok, r);
  if (ok) *out = static_cast<T>(bits);
}
template <typename T>
void FromJSON(const nlohmann::json& j, std::optional<T>* out, JsonReader& r) {
  if (j.is_null()) {
    out->reset();
    return;
  }
  T v{};
  FromJSON(j, &v, r);
  *out = std::move(v);
}
template <typename T>
void FromJSON(const nlohmann::json& j, std::vector<T>* out, JsonReader& r) {
  if (j.is_null()) {
    out->clear();
    return;
  }
  if (!j.is_array()) return r.TypeError(JsonTypeName(j), "array");
  out->clear();
  out->resize(j.size());
  for (size_t i = 0; i < j.size(); ++i) FromJSON(j[i], &(*out)[i], r);
}
template <typename T>
void FromJSON(const nlohmann::json& j, std::map<std::string, T>* out, JsonReader& r) {
  if (j.is_null()) {
    out->clear();
    return;
  }
  if (!j.is_object()) return r.TypeError(JsonTypeName(j), "map");
  for (const auto& [k, v] : j.items()) FromJSON(v, &(*out)[k], r);
}

class FieldReader {
 public:
  FieldReader(const nlohmann::json& obj, JsonReader& r) : obj_(obj), r_(r) {}
  template <typename T>
  void operator()(std::string_view key, T& v, unsigned flags = 0) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return;
    r_.path.emplace_back(key);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      FromJSON(*it, &v, r_, (flags & kAsText) != 0);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                         std::is_same_v<T, std::string>) {
      if (flags & kBase64) {
        Bytes b;
        FromJSON(*it, &b, r_);
        v = b.data;
      } else {
        FromJSON(*it, &v, r_);
      }
    } else {
      FromJSON(*it, &v, r_);
    }
    r_.path.pop_back();
  }

 private:
  const nlohmann::json& obj_;
  JsonReader& r_;
};

template <json_internal::Record T>
void FromJSON(const nlohmann::json& j, T* out, JsonReader& r) {
  if (j.is_null()) return;
  if (!j.is_object()) return r.TypeError(JsonTypeName(j), "object");
  FieldReader fr(j, r);
  T::Fields(*out, fr);
}

// The error of an input without any JSON value (empty or only blanks).
extern const rt::Error kEOF;

// Parses the first JSON value of `text` (text after it is ignored, as a
// stream decoder does). An input of only blanks gives kEOF.
rt::Result<nlohmann::json> ParseFirst(std::string_view text);

// Decodes `text` into *out: the parse error, or the first type error after
// everything decodable was stored.
template <typename T>
rt::Error Unmarshal(std::string_view text, T* out) {
  auto parsed = ParseFirst(text);
  if (!parsed.ok()) return parsed.error();
  JsonReader r;
  FromJSON(*parsed, out, r);
  return r.error();
}

}  // namespace qx::api_client

#endif  // QX_API_CLIENT_JSON_H_
