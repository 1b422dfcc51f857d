// Errors as values.
//
// An Error is either empty ("no error", the default) or holds a message, an
// optional code and an optional cause. Copies share one immutable
// representation, so passing errors around is cheap and thread-safe.
// Two errors are the same sentinel when they share a representation; Is()
// walks the cause chain looking for one. A typed detail (for example the
// SQLSTATE of a server error) can ride along and be read back with As<T>().
//
// Result<T> carries either a value or a non-empty Error.
#ifndef QX_RT_ERROR_H_
#define QX_RT_ERROR_H_

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qx::rt {

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message);
  // A new error with text "context: cause" whose cause is `cause`.
  static Error Wrap(std::string_view context, Error cause);
  // An error with the given text whose cause is `cause`.
  static Error WithCause(std::string message, Error cause);
  // The same text and cause as `err`, with a code (see code()).
  static Error WithCode(Error err, std::string code);
  // An error with a typed detail readable through As<T>().
  template <typename T>
  static Error WithDetail(std::string message, T detail);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when there is an error

  // The error's text; empty for no error.
  const std::string& message() const;
  // Code that identifies the error's kind independently of its wording; empty when none.
  const std::string& code() const;
  // The wrapped error, or no error.
  Error cause() const;

  template <typename T>
  const T* As() const;

  // True when this error or one in its cause chain is `target` (same representation).
  bool Is(const Error& target) const;

  // Identity of the representation (same sentinel), not equality of text.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  std::string String() const { return ok() ? "<nil>" : message(); }
  static constexpr std::string_view kGoTypeName = "*errors.errorString";

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  std::string code;
  Error cause;
  std::any detail;
};

template <typename T>
Error Error::WithDetail(std::string message, T detail) {
  Error e = New(std::move(message));
  std::const_pointer_cast<Rep>(e.rep_)->detail = std::move(detail);
  return e;
}

template <typename T>
const T* Error::As() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (const T* d = std::any_cast<T>(&r->detail)) return d;
  }
  return nullptr;
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The value, or `fallback` when there is an error.
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qx::rt

#endif  // QX_RT_ERROR_H_
