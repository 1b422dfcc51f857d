// Small text helpers in the manner of Go's strings package.
#ifndef QX_RT_STRINGS_H_
#define QX_RT_STRINGS_H_

#include <string_view>

namespace qx::rt {

// `s` without leading and trailing ASCII white space (blank, \t, \n, \v,
// \f, \r).
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace qx::rt

#endif  // QX_RT_STRINGS_H_
