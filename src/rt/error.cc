/*
 * Builds errors around one shared, immutable representation and compares them by its address.
 */
#include "rt/error.h"

namespace qx::rt {

Error Error::New(std::string message) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  // An empty cause adds no ": " and leaves the context as the whole text.
  if (!cause.ok()) {
    text += ": ";
    text += cause.message();
  }
  Error e = New(std::move(text));
  // Casting const away works because New has just made this representation and nobody else holds
  // it yet.
  std::const_pointer_cast<Rep>(e.rep_)->cause = std::move(cause);
  return e;
}

Error Error::WithCause(std::string message, Error cause) {
  Error e = New(std::move(message));
  std::const_pointer_cast<Rep>(e.rep_)->cause = std::move(cause);
  return e;
}

Error Error::WithCode(Error err, std::string code) {
  if (err.ok()) return err;
  // Copied, so other holders of err do not see the code. The result has a new identity, and
  // Is(err) is false for it.
  auto rep = std::make_shared<Rep>(*err.rep_);
  rep->code = std::move(code);
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

const std::string& Error::code() const {
  static const std::string kEmpty;
  return rep_ ? rep_->code : kEmpty;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (target.ok()) return ok();
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace qx::rt
