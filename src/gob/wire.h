// The primitives of the gob stream encoding, shared by the encoder and the
// decoder: the predeclared type ids and the integer, float and string forms.
//
//   unsigned: < 128 as one byte; otherwise the negated byte count, then the
//             value big-endian in that many bytes (at most 8)
//   signed:   the unsigned form of (i << 1), or of (^i << 1) | 1 when negative
//   float:    the unsigned form of the IEEE bits with their bytes reversed
//   string:   the unsigned length, then the bytes
//
// A stream is a sequence of messages, each its unsigned byte count followed
// by a signed type id and either a type definition (negative id) or a value.
#ifndef QX_GOB_WIRE_H_
#define QX_GOB_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::gob {

using TypeId = int32_t;

inline constexpr TypeId kBool = 1;
inline constexpr TypeId kInt = 2;
inline constexpr TypeId kUint = 3;
inline constexpr TypeId kFloat = 4;
inline constexpr TypeId kBytes = 5;
inline constexpr TypeId kString = 6;
inline constexpr TypeId kComplex = 7;
inline constexpr TypeId kInterface = 8;
// Ids below this belong to the encoding itself; streams define types above it.
inline constexpr TypeId kFirstUserId = 64;

// The name of a predeclared type ("uint", "string", ...), empty for others.
std::string_view PredeclaredName(TypeId id);

// The float whose wire form (see PutFloat) is the unsigned value u.
double FloatFromWire(uint64_t u);

void PutUint(std::string* out, uint64_t v);
void PutInt(std::string* out, int64_t v);
void PutFloat(std::string* out, double v);
void PutString(std::string* out, std::string_view s);

}  // namespace qx::gob

#endif  // QX_GOB_WIRE_H_
