// Option value types of the option set: a text restricted to a fixed set of
// choices, a comma-separated list, and the program's version text.
#ifndef QX_CONFIG_TYPES_H_
#define QX_CONFIG_TYPES_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace qx::config {

// A text that may only take one of the allowed texts (compared exactly,
// with case). Setting anything else fails with "value not allowed".
class StringChoose {
 public:
  StringChoose() = default;
  rt::Error Set(std::string_view text);
  std::string String() const { return choice_; }
  const std::vector<std::string>& options() const { return options_; }

 private:
  friend StringChoose NewStringChoose(std::string_view def,
                                      std::initializer_list<std::string_view> alternatives);
  std::vector<std::string> options_;
  std::string choice_;
};

// Allowed texts are `def` and `alternatives`; the choice starts at `def`.
StringChoose NewStringChoose(std::string_view def,
                             std::initializer_list<std::string_view> alternatives);

// A list of texts, set from one comma-separated text. Empty pieces are
// dropped and blanks stay part of the pieces; a text without any piece
// fails with "empty list". Its text form joins the pieces with ",".
struct StringSlice {
  std::vector<std::string> items;

  rt::Error Set(std::string_view text);
  std::string String() const;
};

// The program's version; its text form is the text itself.
struct Version {
  std::string text;
  std::string String() const { return text; }
};

}  // namespace qx::config

#endif  // QX_CONFIG_TYPES_H_
