// Small helpers on durations.
#ifndef QX_CORE_TIMEUTIL_TIMEUTIL_H_
#define QX_CORE_TIMEUTIL_TIMEUTIL_H_

#include <algorithm>
#include <concepts>

#include "rt/duration.h"

namespace qx::timeutil {

// The largest of the arguments; at least one is required.
template <typename... D>
requires(std::convertible_to<D, rt::Duration>&&...) rt::Duration
    MaxDuration(rt::Duration first, D... rest) {
  rt::Duration m = first;
  ((m = std::max(m, rt::Duration(rest))), ...);
  return m;
}

}  // namespace qx::timeutil

#endif  // QX_CORE_TIMEUTIL_TIMEUTIL_H_
