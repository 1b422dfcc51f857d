// MD5 digest of a byte string. Used to derive stable identifiers and
// deterministic offsets, never for security.
#ifndef QX_CORE_IDENT_MD5_H_
#define QX_CORE_IDENT_MD5_H_

#include <array>
#include <cstdint>
#include <span>

namespace qx::ident {

std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data);
// The sums of two byte strings, computed side by side: for short texts about
// the time of one, since each sum alone waits on its own chain of steps.
std::array<std::array<uint8_t, 16>, 2> MD5SumPair(std::span<const uint8_t> first,
                                                  std::span<const uint8_t> second);

}  // namespace qx::ident

#endif  // QX_CORE_IDENT_MD5_H_
