// What the statement collector optimises for: CPU ("cpu"), memory ("mem")
// or both ("both", which costs the server extra work). The value type of
// the option -optimization.
#ifndef QX_MAIN_STATEMENTS_OPTIMIZATION_H_
#define QX_MAIN_STATEMENTS_OPTIMIZATION_H_

#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::statements {

struct OptimizationType {
  enum Kind : int { kCpu = 0, kMem = 1, kBoth = 2 };
  int value = kCpu;

  // Accepts exactly "cpu", "mem" and "both"; anything else fails with
  // "bad optimization type" and keeps the value.
  rt::Error Set(std::string_view text);
  // "cpu", "mem", "both", or "unknown" for any other number.
  std::string String() const;

  friend bool operator==(const OptimizationType&, const OptimizationType&) = default;
};

inline constexpr std::string_view kOptimizeCpu = "cpu";
inline constexpr std::string_view kOptimizeMem = "mem";
inline constexpr std::string_view kOptimizeBoth = "both";

}  // namespace qx::statements

#endif  // QX_MAIN_STATEMENTS_OPTIMIZATION_H_
