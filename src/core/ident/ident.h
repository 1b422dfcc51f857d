// 64-bit identifiers derived from text: the first 8 bytes of the MD5 digest,
// read big-endian. The query id is one of them; users print identifiers as
// 16 lower-case hexadecimal digits. Safe to call from any task.
#ifndef QX_CORE_IDENT_IDENT_H_
#define QX_CORE_IDENT_IDENT_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qx::ident {

uint64_t IDFromBytes(std::span<const uint8_t> data);
uint64_t IDFromString(std::string_view text);
// The ids of two texts at once (as two IDFromString calls, in less time).
std::array<uint64_t, 2> IDsFromStrings(std::string_view first, std::string_view second);

}  // namespace qx::ident

#endif  // QX_CORE_IDENT_IDENT_H_
