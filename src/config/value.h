// Option values: the typed variable behind one option, set from text and
// read back as text.
//
// A Value either refers to a variable of the package that owns the option
// (the usual case: the option is "bound" to it) or owns its storage (options
// registered as new variables, and clones). Set never changes the value when
// it fails. Clone gives an independent value with the same content; the
// option set's checking pass works on clones so that it never touches the
// program's variables.
//
// The text forms and accepted texts are those of the command-line syntax:
// booleans "true"/"false" (also 1, t, T, TRUE, True and the false forms),
// 64-bit integers in decimal, 0x hexadecimal, 0b binary, 0o or leading-0
// octal, floats in their shortest form, durations as "1h0m0s".
#ifndef QX_CONFIG_VALUE_H_
#define QX_CONFIG_VALUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "rt/duration.h"
#include "rt/error.h"
#include "rt/fmt.h"

namespace qx::config {

class Value {
 public:
  virtual ~Value() = default;
  // Sets the value from `text`; on error the value stays as it was.
  virtual rt::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Boolean options need no argument on the command line.
  virtual bool IsBoolFlag() const { return false; }
  virtual std::unique_ptr<Value> Clone() const = 0;
};

// Number and boolean readers with the number parser's error texts, e.g.
// `strconv.ParseInt: parsing "x": invalid syntax` or `... value out of range`.
rt::Result<bool> ParseBool(std::string_view text);
rt::Result<int64_t> ParseInt(std::string_view text, int bits = 64);
rt::Result<uint64_t> ParseUint(std::string_view text, int bits = 64);
rt::Result<double> ParseFloat(std::string_view text);

// Reading and writing of the plain kinds.
// Empty for types that are no plain kind.
template <typename T>
struct PlainKind {};

template <>
struct PlainKind<bool> {
  static rt::Result<bool> Parse(std::string_view s) { return ParseBool(s); }
  static std::string Format(bool v) { return v ? "true" : "false"; }
};
template <>
struct PlainKind<std::string> {
  static rt::Result<std::string> Parse(std::string_view s) { return std::string(s); }
  static std::string Format(const std::string& v) { return v; }
};
template <>
struct PlainKind<double> {
  static rt::Result<double> Parse(std::string_view s) { return ParseFloat(s); }
  static std::string Format(double v) { return rt::FormatFloatShortest(v); }
};
template <>
struct PlainKind<rt::Duration> {
  static rt::Result<rt::Duration> Parse(std::string_view s) { return rt::ParseDuration(s); }
  static std::string Format(rt::Duration v) { return rt::FormatDuration(v); }
};
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct PlainKind<T> {
  static rt::Result<T> Parse(std::string_view s) {
    if constexpr (std::is_signed_v<T>) {
      auto r = ParseInt(s, sizeof(T) * 8);
      if (!r.ok()) return r.error();
      return static_cast<T>(*r);
    } else {
      auto r = ParseUint(s, sizeof(T) * 8);
      if (!r.ok()) return r.error();
      return static_cast<T>(*r);
    }
  }
  static std::string Format(T v) { return rt::Sprint(v); }
};

template <typename T>
concept IsPlainKind = requires(std::string_view s, const T& v) {
  PlainKind<T>::Parse(s);
  PlainKind<T>::Format(v);
};

// A value of a plain kind, bound to *p or owning its storage.
template <typename T>
class PlainValue : public Value {
 public:
  explicit PlainValue(T* p) : p_(p) {}
  explicit PlainValue(T initial) : own_(std::make_shared<T>(std::move(initial))), p_(own_.get()) {}

  rt::Error Set(std::string_view text) override {
    auto r = PlainKind<T>::Parse(text);
    if (!r.ok()) return r.error();
    *p_ = std::move(r).value();
    return {};
  }
  std::string String() const override { return PlainKind<T>::Format(*p_); }
  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }
  std::unique_ptr<Value> Clone() const override { return std::make_unique<PlainValue>(T(*p_)); }
  T* get() const { return p_; }

 private:
  std::shared_ptr<T> own_;
  T* p_;
};

// A value of a type that has its own `rt::Error Set(std::string_view)` and
// `std::string String() const`. The set works on a copy, so a type whose
// own Set changes itself before failing still keeps its old content.
template <typename T>
concept IsCustomValue = std::is_copy_constructible_v<T> && requires(T& t, std::string_view s) {
  { t.Set(s) } -> std::convertible_to<rt::Error>;
  { std::as_const(t).String() } -> std::convertible_to<std::string>;
};

template <IsCustomValue T>
class CustomValue : public Value {
 public:
  explicit CustomValue(T* p) : p_(p) {}
  explicit CustomValue(const T& initial) : own_(std::make_shared<T>(initial)), p_(own_.get()) {}

  rt::Error Set(std::string_view text) override {
    T next = *p_;
    rt::Error err = next.Set(text);
    if (err) return err;
    *p_ = std::move(next);
    return {};
  }
  std::string String() const override { return p_->String(); }
  std::unique_ptr<Value> Clone() const override { return std::make_unique<CustomValue>(*p_); }

 private:
  std::shared_ptr<T> own_;
  T* p_;
};

}  // namespace qx::config

#endif  // QX_CONFIG_VALUE_H_
