/*
 * Reads 16 random bytes with getrandom and writes each as two hex digits, high half first.
 */
#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "rt/panic.h"

namespace qx::uuid {

std::string Rand() {
  std::array<uint8_t, 16> b{};
  size_t filled = 0;
  while (filled < b.size()) {
    // A call may deliver fewer bytes than asked, so the next one continues at the filled offset.
    const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n < 0) {
      // A signal interrupted the call and filled is unchanged, so the same request is repeated.
      if (errno == EINTR) continue;
      rt::Panicf("uuid: reading random bytes: %s", std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0xf];
  }
  return out;
}

}  // namespace qx::uuid
