// A three-valued flag for facts the agent learns at run time: not looked at
// yet, looked at but not decided, or decided false or true.
#ifndef QX_COMMON_TRILEAN_H_
#define QX_COMMON_TRILEAN_H_

#include <cstdint>

namespace qx::common {

enum class Trilean : uint8_t {
  kUninitialized = 0,
  kUnknown = 1,
  kFalse = 2,
  kTrue = 3,
};

inline Trilean ToTrilean(bool b) { return b ? Trilean::kTrue : Trilean::kFalse; }
// Decided: false or true.
inline bool Known(Trilean t) { return t == Trilean::kFalse || t == Trilean::kTrue; }
inline bool IsTrue(Trilean t) { return t == Trilean::kTrue; }

}  // namespace qx::common

#endif  // QX_COMMON_TRILEAN_H_
