/*
 * Writes gob's basic values by appending to a string; signed integers, floats and string lengths
 * all reduce to PutUint.
 */
#include "gob/wire.h"

#include <cstring>

namespace qx::gob {

std::string_view PredeclaredName(TypeId id) {
  switch (id) {
    case kBool:
      return "bool";
    case kInt:
      return "int";
    case kUint:
      return "uint";
    case kFloat:
      return "float";
    case kBytes:
      return "bytes";
    case kString:
      return "string";
    case kComplex:
      return "complex";
    case kInterface:
      return "interface";
    default:
      return "";
  }
}

void PutUint(std::string* out, uint64_t v) {
  if (v < 0x80) {
    out->push_back(static_cast<char>(v));
    return;
  }
  char be[8];
  int n = 0;
  // Counts the significant bytes, so 256 gives 2 and is sent as fe 01 00.
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  for (int i = 0; i < n; ++i) be[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  out->push_back(static_cast<char>(-n));
  out->append(be, n);
}

void PutInt(std::string* out, int64_t v) {
  // Complementing before the shift keeps INT64_MIN in range: -3 becomes (2 << 1) | 1 = 5.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

void PutFloat(std::string* out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Round values end in zero bytes; reversed, these become leading zeros, which PutUint drops.
  PutUint(out, __builtin_bswap64(bits));
}

double FloatFromWire(uint64_t u) {
  uint64_t bits = __builtin_bswap64(u);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void PutString(std::string* out, std::string_view s) {
  PutUint(out, s.size());
  out->append(s);
}

}  // namespace qx::gob
