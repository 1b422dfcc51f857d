/*
 * Checks and stores the two tag delimiters and owns their process-wide instance, created on first
 * use.
 */
#include "core/digest/delimiters.h"

namespace qx::digest {

rt::Error delimitersFlag::Set(std::string_view text) {
  if (text.size() > 2) return rt::Error::New("too many delimiters provided");
  for (char c : text) {
    // Bytes from 0x80 up fail whether char is signed or not.
    if (c < 0x20 || c > 0x7e) {
      return rt::Error::New("delimiters must be printable ASCII characters");
    }
  }
  std::string next(text);
  next.resize(2, ' ');
  value_ = std::move(next);
  return {};
}

delimitersFlag& TagDelimiters() {
  static delimitersFlag value;
  return value;
}

}  // namespace qx::digest
