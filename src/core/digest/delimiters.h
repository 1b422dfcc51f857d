// Tag delimiters: the two characters that split the tags written in SQL
// comments. The first separates a tag's name from its value, the second one
// tag from the next. The process-wide value comes from the `tag-delimiters`
// option and is set once at start-up, before any digest runs; digests read
// it afterwards without locking.
#ifndef QX_CORE_DIGEST_DELIMITERS_H_
#define QX_CORE_DIGEST_DELIMITERS_H_

#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::digest {

// Value type of the `tag-delimiters` option. Always holds exactly two
// printable ASCII characters; the default is "= ".
class delimitersFlag {
 public:
  delimitersFlag() = default;

  // Accepts up to two printable ASCII characters and pads a shorter text
  // with blanks on the right ("=" becomes "= ", "" becomes "  "). Longer
  // texts fail with "too many delimiters provided". Only printable ASCII is
  // accepted because the agent's SQL comment prefix is built from the first
  // character: a control or multibyte character would break every statement
  // it sends. On error the value is left as it was.
  rt::Error Set(std::string_view text);
  // The two characters.
  std::string String() const { return value_; }

  char name_value() const { return value_[0]; }
  char between_tags() const { return value_[1]; }

 private:
  std::string value_ = "= ";
};

// The process-wide tag delimiters that the option is bound to.
delimitersFlag& TagDelimiters();

}  // namespace qx::digest

#endif  // QX_CORE_DIGEST_DELIMITERS_H_
