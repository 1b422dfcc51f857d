/*
 * Hashes text with MD5 and folds the first half of each sum into an integer, alone or two at a
 * time.
 */
#include "core/ident/ident.h"

#include "core/ident/md5.h"

namespace qx::ident {

namespace {

uint64_t Leading64(const std::array<uint8_t, 16>& sum) {
  uint64_t id = 0;
  // The first byte ends up highest, so the printed id matches the sum's leading hex digits: 90 01
  // 50... gives 0x900150...
  for (int i = 0; i < 8; ++i) id = (id << 8) | sum[i];
  return id;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

uint64_t IDFromBytes(std::span<const uint8_t> data) { return Leading64(MD5Sum(data)); }

uint64_t IDFromString(std::string_view text) { return IDFromBytes(Bytes(text)); }

std::array<uint64_t, 2> IDsFromStrings(std::string_view first, std::string_view second) {
  const auto sums = MD5SumPair(Bytes(first), Bytes(second));
  return {Leading64(sums[0]), Leading64(sums[1])};
}

}  // namespace qx::ident
