// Text building in the three message styles the agent's log lines and
// error texts use, rendering operands the way the backend and the agent's
// sibling programs expect to read them:
//
//   Sprint:   operands' text forms concatenated, one blank between two
//             neighbouring operands only when neither is a string.
//   Sprintln: operands separated by one blank, ending in a newline.
//   Sprintf:  printf-like verbs %v %s %d %x %X %o %b %c %q %U %t %e %E %f %F
//             %g %G %T %#v %% with flags (+ - # 0 space), width and precision
//             (also '*'). A wrong verb, a missing or an extra operand shows
//             up in the text ("%!d(string=x)", "%!s(MISSING)",
//             "%!(EXTRA int=1)") instead of failing.
//
// Floating-point numbers print in their shortest form that reads back to
// the same value, in exponent form when the decimal exponent is below -4 or
// at least 6 (1e+06, 123456, 0.30000000000000004).
//
// Operands: bool, integers (char counts as an integer), floats, strings,
// nullptr, rt::Error, std::chrono durations (text form "1m30s"), pointers,
// std::optional, sequences (vector, array, span) and maps. A class or enum
// gets a text form by a member `std::string String() const` (or, for enums,
// a free `String(E)` found by argument lookup); %#v uses `GoString()` when
// present. A type may name itself for %T with `static constexpr
// std::string_view kGoTypeName`. A class wrapping one number declares
// `using GoUnderlyingInteger = <integer type>`, converts to it, and then
// formats as that number.
#ifndef QX_RT_FMT_H_
#define QX_RT_FMT_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "rt/error.h"

namespace qx::rt {

// One operand, type-erased for the duration of a formatting call. It refers
// to the caller's objects and must not outlive them.
struct FmtArg {
  enum class Kind : uint8_t {
    kNil,
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kBytes,
    kCustom,
    kPointer,
    kList,
    kMap
  };
  Kind kind = Kind::kNil;
  std::string_view type;  // the operand's type name, for %T and wrong verbs
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  int float_bits = 64;
  std::string_view s;         // kString and kBytes
  const void* obj = nullptr;  // kCustom, or the object behind a stringer number; kPointer target
  std::string (*text)(const void*) = nullptr;     // String()
  std::string (*go_text)(const void*) = nullptr;  // GoString()
  std::string_view elem_type;  // kList/kMap: element (value) type; kMap: key type below
  std::string_view key_type;
  std::vector<FmtArg> items;  // kList: elements; kMap: key, value, key, value, ...
};

std::string Demangle(const char* mangled);

template <typename T>
struct GoTypeNameOf {
  static std::string_view Get() {
    if constexpr (requires { T::kGoTypeName; }) {
      return T::kGoTypeName;
    } else {
      static const std::string name = Demangle(typeid(T).name());
      return name;
    }
  }
};
#define QX_RT_GO_TYPE_NAME(T, N)                \
  template <>                                   \
  struct GoTypeNameOf<T> {                      \
    static std::string_view Get() { return N; } \
  }
QX_RT_GO_TYPE_NAME(bool, "bool");
QX_RT_GO_TYPE_NAME(char, "uint8");
QX_RT_GO_TYPE_NAME(signed char, "int8");
QX_RT_GO_TYPE_NAME(unsigned char, "uint8");
QX_RT_GO_TYPE_NAME(short, "int16");
QX_RT_GO_TYPE_NAME(unsigned short, "uint16");
QX_RT_GO_TYPE_NAME(int, "int");
QX_RT_GO_TYPE_NAME(unsigned int, "uint32");
QX_RT_GO_TYPE_NAME(long, "int64");
QX_RT_GO_TYPE_NAME(unsigned long, "uint64");
QX_RT_GO_TYPE_NAME(long long, "int64");
QX_RT_GO_TYPE_NAME(unsigned long long, "uint64");
QX_RT_GO_TYPE_NAME(float, "float32");
QX_RT_GO_TYPE_NAME(double, "float64");
QX_RT_GO_TYPE_NAME(std::string, "string");
QX_RT_GO_TYPE_NAME(std::string_view, "string");
QX_RT_GO_TYPE_NAME(const char*, "string");
QX_RT_GO_TYPE_NAME(char*, "string");
#undef QX_RT_GO_TYPE_NAME

template <typename T>
std::string_view GoTypeName() {
  return GoTypeNameOf<std::remove_cv_t<T>>::Get();
}

std::string FormatDuration(std::chrono::nanoseconds d);

namespace fmt_internal {

template <typename T>
concept HasStringMember = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasStringFree = requires(const T& t) {
  { String(t) } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasGoString = requires(const T& t) {
  { t.GoString() } -> std::convertible_to<std::string>;
};
template <typename T>
concept IsMap = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <typename T>
concept IsSequence = !IsMap<T> && requires(const T& t) {
  t.begin();
  t.end();
  typename T::value_type;
};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
std::string CallString(const void* p) {
  const T& t = *static_cast<const T*>(p);
  if constexpr (HasStringMember<T>) {
    return t.String();
  } else {
    return String(t);
  }
}
template <typename T>
std::string CallGoString(const void* p) {
  return static_cast<const T*>(p)->GoString();
}
template <typename D>
std::string CallDuration(const void* p) {
  return FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(*static_cast<const D*>(p)));
}

}  // namespace fmt_internal

template <typename T>
FmtArg MakeFmtArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  using namespace fmt_internal;
  FmtArg a;
  if constexpr (std::is_same_v<U, Error>) {
    if (v.ok()) return a;
    a.kind = FmtArg::Kind::kCustom;
    a.type = GoTypeName<U>();
    a.obj = &v;
    a.text = &CallString<U>;
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return a;
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = FmtArg::Kind::kBool;
    a.type = "bool";
    a.b = v;
  } else if constexpr (std::is_enum_v<U>) {
    a.kind = FmtArg::Kind::kInt;
    a.type = GoTypeName<U>();
    a.i = static_cast<int64_t>(v);
    if constexpr (HasStringFree<U> || HasStringMember<U>) {
      a.obj = &v;
      a.text = &CallString<U>;
    }
  } else if constexpr (requires { typename U::GoUnderlyingInteger; }) {
    // A class standing for a named integer type formats as that number.
    a = MakeFmtArg(static_cast<typename U::GoUnderlyingInteger>(v));
    a.type = GoTypeName<U>();
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = FmtArg::Kind::kInt;
    a.type = GoTypeName<U>();
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = FmtArg::Kind::kUint;
    a.type = GoTypeName<U>();
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = FmtArg::Kind::kFloat;
    a.type = GoTypeName<U>();
    a.f = static_cast<double>(v);
    a.float_bits = sizeof(U) == 4 ? 32 : 64;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = FmtArg::Kind::kString;
    a.type = "string";
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return FmtArg{};
    }
    a.s = std::string_view(v);
  } else if constexpr (IsDuration<U>::value) {
    a.kind = FmtArg::Kind::kInt;
    a.type = "time.Duration";
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.obj = &v;
    a.text = &CallDuration<U>;
  } else if constexpr (IsOptional<U>::value) {
    if (!v.has_value()) return a;
    return MakeFmtArg(*v);
  } else if constexpr (HasStringMember<U> || HasStringFree<U>) {
    a.kind = FmtArg::Kind::kCustom;
    a.type = GoTypeName<U>();
    a.obj = &v;
    a.text = &CallString<U>;
    if constexpr (HasGoString<U>) a.go_text = &CallGoString<U>;
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return a;
    a.kind = FmtArg::Kind::kPointer;
    a.type = "pointer";
    a.obj = static_cast<const void*>(v);
  } else if constexpr (IsMap<U>) {
    a.kind = FmtArg::Kind::kMap;
    a.type = "map";
    a.key_type = GoTypeName<typename U::key_type>();
    a.elem_type = GoTypeName<typename U::mapped_type>();
    a.items.reserve(v.size() * 2);
    for (const auto& [k, val] : v) {
      a.items.push_back(MakeFmtArg(k));
      a.items.push_back(MakeFmtArg(val));
    }
  } else if constexpr (IsSequence<U>) {
    using E = std::remove_cvref_t<typename U::value_type>;
    if constexpr (std::is_same_v<E, uint8_t>) {
      a.kind = FmtArg::Kind::kBytes;
      a.type = "[]uint8";
      a.s = std::string_view(reinterpret_cast<const char*>(std::data(v)), std::size(v));
    } else {
      a.kind = FmtArg::Kind::kList;
      a.type = "slice";
      a.elem_type = GoTypeName<E>();
      for (const auto& e : v) a.items.push_back(MakeFmtArg(e));
    }
  } else {
    static_assert(sizeof(U) == 0, "operand type has no text form: give it a String() member");
  }
  return a;
}

// Where a call was written: file and line of the caller, captured by a
// default argument (`SourceLocation where = SourceLocation::current()`).
// Our own type, because the standard one needs compiler support that the
// fuzzing compiler lacks.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};

// A format string together with where it was written, for log lines that
// name their caller: `void Printf(FormatAt f, const A&... a)` called as
// Printf("x=%d", x) records the caller's file and line.
struct FormatAt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> FormatAt(
      const S& s, SourceLocation loc = SourceLocation::current())  // NOLINT
      : format(s), where(loc) {}
  std::string_view format;
  SourceLocation where;
};

// The first operand of a print-style call together with where the call was
// written. Print-style logging functions take their first operand as this
// (a plain parameter type, so any operand converts to it) to learn the
// caller's file and line without a macro.
struct FmtArgAt {
  template <typename T>
  FmtArgAt(const T& v,
           SourceLocation loc = SourceLocation::current())  // NOLINT: implicit by design
      : arg(MakeFmtArg(v)), where(loc) {}
  FmtArg arg;
  SourceLocation where;
};

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);
std::string PrintArgs(std::span<const FmtArg> args);
std::string PrintlnArgs(std::span<const FmtArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... a) {
  const std::array<FmtArg, sizeof...(A)> args{MakeFmtArg(a)...};
  return FormatArgs(format, args);
}
template <typename... A>
std::string Sprint(const A&... a) {
  const std::array<FmtArg, sizeof...(A)> args{MakeFmtArg(a)...};
  return PrintArgs(args);
}
template <typename... A>
std::string Sprintln(const A&... a) {
  const std::array<FmtArg, sizeof...(A)> args{MakeFmtArg(a)...};
  return PrintlnArgs(args);
}
// Sprint and Sprintln of a located first operand and the rest.
template <typename... A>
std::string SprintAt(const FmtArgAt& first, const A&... rest) {
  const std::array<FmtArg, 1 + sizeof...(A)> args{first.arg, MakeFmtArg(rest)...};
  return PrintArgs(args);
}
template <typename... A>
std::string SprintlnAt(const FmtArgAt& first, const A&... rest) {
  const std::array<FmtArg, 1 + sizeof...(A)> args{first.arg, MakeFmtArg(rest)...};
  return PrintlnArgs(args);
}

// An error whose text is Sprintf(format, a...). A %w verb formats like %v
// and makes that operand (an rt::Error) the new error's cause.
template <typename... A>
Error Errorf(std::string_view format, const A&... a);

// Quoting as Go's strconv.Quote: escapes, \xNN for bytes that are not UTF-8,
// \uNNNN for unprintable characters.
std::string Quote(std::string_view s);
// Shortest text of f that reads back to the same value ('g' style with
// Go's exponent rule); bits is 32 or 64.
std::string FormatFloatShortest(double f, int bits = 64);

namespace fmt_internal {
Error ErrorfImpl(std::string_view format, std::span<const FmtArg> args, const Error* wrapped);
template <typename T>
const Error* FindError(const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    return &v;
  } else {
    return nullptr;
  }
}
}  // namespace fmt_internal

template <typename... A>
Error Errorf(std::string_view format, const A&... a) {
  const std::array<FmtArg, sizeof...(A)> args{MakeFmtArg(a)...};
  const Error* wrapped = nullptr;
  if (format.find("%w") != std::string_view::npos) {
    // The first error operand is the cause; Go allows one %w in practice.
    ((wrapped = wrapped ? wrapped : fmt_internal::FindError(a)), ...);
  }
  return fmt_internal::ErrorfImpl(format, args, wrapped);
}

}  // namespace qx::rt

#endif  // QX_RT_FMT_H_
