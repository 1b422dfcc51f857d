// Statement arguments and scan targets in PostgreSQL's text format.
//
// Arg: one statement argument, sent as a text parameter of the extended
// protocol (the server infers its type). Made implicitly from texts,
// integers, floating-point numbers, booleans, nullptr (NULL) and
// std::optional of those (nullopt is NULL).
//
// Dest: one scan target, made implicitly from a reference to std::string,
// std::string_view (the value in the result itself, valid until the next
// row is read or the result closed), a signed or unsigned integer, float, double, bool, a
// Timestamp, or std::optional of one of these. A Timestamp reads the ISO form with its UTC offset
// that sessions with DateStyle ISO write for timestamptz. A NULL value needs an optional target; a
// value that does not convert into the target's type is an error, and the target is left unchanged.
#ifndef QX_DBCONTROL_PQ_VALUE_H_
#define QX_DBCONTROL_PQ_VALUE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "rt/error.h"
#include "rt/fmt.h"

namespace qx::pq {

class Arg {
 public:
  Arg(std::nullptr_t) {}                              // NOLINT: NULL
  Arg(std::string_view s) : text_(std::string(s)) {}  // NOLINT
  Arg(const std::string& s) : text_(s) {}             // NOLINT
  Arg(const char* s) : text_(std::string(s)) {}       // NOLINT
  Arg(bool b) : text_(b ? "true" : "false") {}        // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Arg(T v)
      : text_(std::to_string(v)) {}  // NOLINT
  template <typename T>
  requires std::is_floating_point_v<T> Arg(T v)
      : text_(rt::FormatFloatShortest(v, sizeof(T) == 4 ? 32 : 64)) {}  // NOLINT
  template <typename T>
  Arg(const std::optional<T>& v) {  // NOLINT
    if (v) text_ = Arg(*v).text_;
  }

  bool null() const { return !text_.has_value(); }
  const std::string& text() const { return *text_; }

 private:
  std::optional<std::string> text_;
};

// Conversions of one non-NULL column value. Each returns the reason text of
// a failed conversion, or "" on success.
std::string ScanBool(std::string_view v, bool* out);
std::string ScanDouble(std::string_view v, double* out);
// The common counter texts at once: digits with at most one point inside
// them and at most 15 digits in all, whose value is then exact and the
// same as ScanDouble's. False (and *out untouched) for any other form.
bool ParsePlainDouble(std::string_view v, double* out);
std::string ScanInt64(std::string_view v, int64_t* out);
std::string ScanUint64(std::string_view v, uint64_t* out);

// A point in time, to the microsecond as the server keeps it.
using Timestamp = std::chrono::system_clock::time_point;
// "2026-12-19 04:38:37.123456+00", "... 04:38:37+05:30", "... -03:30:15".
std::string ScanTimestamp(std::string_view v, Timestamp* out);

namespace value_internal {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace value_internal

class Dest {
 public:
  template <typename T>
  Dest(T& target) : target_(&target), fn_(&Convert<T>), kind_(KindOf<T>()) {}  // NOLINT: by design

  // "" on success, else the reason the value could not be stored.
  std::string Store(std::string_view v, bool null) const {
    std::string why;
    Store(v, null, &why);
    return why;
  }
  // The same for the scan loops: true on success, else false with the
  // reason in `*why`. A string_view target is stored inline, texts and
  // numbers by a direct call, and none of them makes a text on success.
  bool Store(std::string_view v, bool null, std::string* why) const {
    if (kind_ == Kind::kStringView && !null) {
      *static_cast<std::string_view*>(target_) = v;
      return true;
    }
    return StoreOther(v, null, why);
  }

 private:
  using Fn = std::string (*)(void*, std::string_view, bool);
  enum class Kind : uint8_t { kOther, kStringView, kString, kDouble, kInt64 };

  bool StoreOther(std::string_view v, bool null, std::string* why) const;

  template <typename T>
  static constexpr Kind KindOf() {
    if constexpr (std::is_same_v<T, std::string_view>) return Kind::kStringView;
    if constexpr (std::is_same_v<T, std::string>) return Kind::kString;
    if constexpr (std::is_same_v<T, double>) return Kind::kDouble;
    if constexpr (std::is_same_v<T, int64_t>) return Kind::kInt64;
    return Kind::kOther;
  }

  template <typename T>
  static std::string Convert(void* p, std::string_view v, bool null) {
    T* t = static_cast<T*>(p);
    if constexpr (value_internal::IsOptional<T>::value) {
      if (null) {
        t->reset();
        return "";
      }
      typename T::value_type inner{};
      std::string why = Convert<typename T::value_type>(&inner, v, false);
      if (why.empty()) *t = std::move(inner);
      return why;
    } else if (null) {
      return rt::Sprintf("converting NULL to %s is unsupported", rt::GoTypeName<T>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      t->assign(v);
      return "";
    } else if constexpr (std::is_same_v<T, std::string_view>) {
      *t = v;
      return "";
    } else if constexpr (std::is_same_v<T, bool>) {
      return ScanBool(v, t);
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      return ScanTimestamp(v, t);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      std::string why = ScanDouble(v, &d);
      if (why.empty()) *t = static_cast<T>(d);
      return why;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t i = 0;
      std::string why = ScanInt64(v, &i);
      if (!why.empty()) return why;
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return rt::Sprintf("converting %q to %s: value out of range", v, rt::GoTypeName<T>());
      }
      *t = static_cast<T>(i);
      return "";
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t u = 0;
      std::string why = ScanUint64(v, &u);
      if (!why.empty()) return why;
      if (u > std::numeric_limits<T>::max()) {
        return rt::Sprintf("converting %q to %s: value out of range", v, rt::GoTypeName<T>());
      }
      *t = static_cast<T>(u);
      return "";
    } else {
      static_assert(sizeof(T) == 0, "unsupported scan target type");
    }
  }

  void* target_;
  Fn fn_;
  Kind kind_;
};

// Exec, Query and QueryRow with their arguments written out, for every
// type that runs statements through ExecArgs, QueryArgs and QueryRowArgs:
// db.Query("SELECT $1::int + $2", 1, 2).
template <typename Self>
class Statements {
 public:
  template <typename... A>
  auto Exec(std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return static_cast<Self*>(this)->ExecArgs(sql, a);
  }
  template <typename... A>
  auto Query(std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return static_cast<Self*>(this)->QueryArgs(sql, a);
  }
  template <typename... A>
  auto QueryRow(std::string_view sql, const A&... args) {
    const std::array<Arg, sizeof...(A)> a{Arg(args)...};
    return static_cast<Self*>(this)->QueryRowArgs(sql, a);
  }
};

}  // namespace qx::pq

#endif  // QX_DBCONTROL_PQ_VALUE_H_
