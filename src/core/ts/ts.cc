/*
 * Converts between system clock times and 32-bit seconds, and hashes a second plus salt with MD5
 * to pick a repeatable offset.
 */
#include "core/ts/ts.h"

#include <array>

#include "core/ident/md5.h"

namespace qx::ts {

TimePoint Ts::Time() const { return TimePoint(std::chrono::seconds(s_)); }

Ts Ts::RandomlyWithinNext(uint32_t period, uint32_t salt) const {
  const uint32_t seed = s_ + salt;
  // A fixed big-endian layout gives the same hash, and so the same offset, on hosts of either byte
  // order.
  const std::array<uint8_t, 4> be = {static_cast<uint8_t>(seed >> 24),
                                     static_cast<uint8_t>(seed >> 16),
                                     static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
  const std::array<uint8_t, 16> sum = ident::MD5Sum(be);
  const uint32_t x = (uint32_t{sum[0]} << 24) | (uint32_t{sum[1]} << 16) | (uint32_t{sum[2]} << 8) |
                     uint32_t{sum[3]};
  return Add(x % period);
}

Ts FromTime(TimePoint t) {
  // floor rounds towards the past even before the epoch: -500ms becomes -1, which the cast turns
  // into 0xffffffff.
  const int64_t unix = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(unix));
}

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

}  // namespace qx::ts
