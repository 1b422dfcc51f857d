// A text dump of any record, for diagnostic log lines.
//
// Values are described as a small tree (Pretty): records with their
// qualified type name and fields, sequences, maps, references and scalars
// in their source-like form. Builtins, strings, optionals, pointers,
// vectors and maps describe themselves; a record type describes itself with
// a member `common::Pretty Pretty() const` (use Pretty::Record and Field).
// PrettyPrint shows a record that has a text form (String()) as that text;
// PrettyPrintRaw always shows the fields.
#ifndef QX_COMMON_PRETTYPRINT_H_
#define QX_COMMON_PRETTYPRINT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/fmt.h"

namespace qx::common {

struct Pretty {
  enum class Kind { kScalar, kRecord, kSequence, kMap, kReference };
  Kind kind = Kind::kScalar;
  std::string type;    // qualified type name (record), element type (sequence), key type (map)
  std::string type2;   // value type (map)
  std::string scalar;  // kScalar: source-like form
  std::optional<std::string> text;  // kRecord: its text form, when it has one
  bool absent = false;              // absent sequence, map or reference
  std::vector<std::string> names;   // record field names; map keys (their text)
  std::vector<Pretty> values;       // record field values; map values
  std::vector<Pretty> items;        // sequence elements; reference target (one)

  static Pretty Scalar(std::string source_form) {
    Pretty p;
    p.scalar = std::move(source_form);
    return p;
  }
  static Pretty Record(std::string qualified_type) {
    Pretty p;
    p.kind = Kind::kRecord;
    p.type = std::move(qualified_type);
    return p;
  }
  Pretty& Field(std::string name, Pretty value) {
    names.push_back(std::move(name));
    values.push_back(std::move(value));
    return *this;
  }
  Pretty& TextForm(std::string t) {
    text = std::move(t);
    return *this;
  }
};

template <typename T>
Pretty ToPretty(const T& v);

namespace pretty_internal {
template <typename T>
concept HasPretty = requires(const T& t) {
  { t.Pretty() } -> std::convertible_to<common::Pretty>;
};
template <typename T>
concept IsMap = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <typename T>
concept IsSeq = !IsMap<T> && !std::is_convertible_v<T, std::string_view> && requires(const T& t) {
  t.begin();
  typename T::value_type;
};
template <typename T>
struct IsOpt : std::false_type {};
template <typename T>
struct IsOpt<std::optional<T>> : std::true_type {};
template <typename T>
struct IsPtr : std::false_type {};
template <typename T>
struct IsPtr<T*> : std::true_type {};
template <typename T>
struct IsPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsPtr<std::unique_ptr<T>> : std::true_type {};
}  // namespace pretty_internal

template <typename T>
Pretty ToPretty(const T& v) {
  using U = std::remove_cvref_t<T>;
  using namespace pretty_internal;
  if constexpr (HasPretty<U>) {
    return v.Pretty();
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Pretty::Scalar(rt::Quote(std::string_view(v)));
  } else if constexpr (std::is_arithmetic_v<U>) {
    return Pretty::Scalar(rt::Sprint(v));
  } else if constexpr (IsOpt<U>::value || IsPtr<U>::value) {
    Pretty p;
    p.kind = Pretty::Kind::kReference;
    if (!v) {
      p.absent = true;
    } else {
      p.items.push_back(ToPretty(*v));
    }
    return p;
  } else if constexpr (IsMap<U>) {
    Pretty p;
    p.kind = Pretty::Kind::kMap;
    p.type = std::string(rt::GoTypeName<typename U::key_type>());
    p.type2 = std::string(rt::GoTypeName<typename U::mapped_type>());
    std::map<std::string, Pretty> sorted;
    for (const auto& [k, val] : v) sorted.emplace(rt::Sprint(k), ToPretty(val));
    for (auto& [k, val] : sorted) {
      p.names.push_back(k);
      p.values.push_back(std::move(val));
    }
    return p;
  } else if constexpr (IsSeq<U>) {
    Pretty p;
    p.kind = Pretty::Kind::kSequence;
    p.type = std::string(rt::GoTypeName<typename U::value_type>());
    for (const auto& e : v) p.items.push_back(ToPretty(e));
    return p;
  } else {
    return Pretty::Scalar(rt::Sprintf("%#v", v));
  }
}

// An absent sequence or map of the given types ("[]T(nil)", "map[K]V(nil)").
Pretty AbsentSequence(std::string elem_type);
Pretty AbsentMap(std::string key_type, std::string value_type);

std::string PrettyPrint(bool multi_line, const Pretty& value);
std::string PrettyPrintRaw(bool multi_line, const Pretty& value);

template <typename T>
std::string PrettyPrint(bool multi_line, const T& v) {
  return PrettyPrint(multi_line, ToPretty(v));
}
template <typename T>
std::string PrettyPrintRaw(bool multi_line, const T& v) {
  return PrettyPrintRaw(multi_line, ToPretty(v));
}

}  // namespace qx::common

#endif  // QX_COMMON_PRETTYPRINT_H_
