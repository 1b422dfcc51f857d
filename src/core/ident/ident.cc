#include "core/ident/ident.h"

#include "core/ident/md5.h"

namespace qx::ident {

uint64_t IDFromBytes(std::span<const uint8_t> data) {
  const std::array<uint8_t, 16> sum = MD5Sum(data);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | sum[i];
  return id;
}

uint64_t IDFromString(std::string_view text) {
  return IDFromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace qx::ident
