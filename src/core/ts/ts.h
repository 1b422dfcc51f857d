// ts.Ts: a second since the Unix epoch (UTC) in 32 unsigned bits, the time
// of every sample, event and check-in. Arithmetic wraps modulo 2^32, as the
// wire formats that carry it do. Converts to and from uint32_t implicitly so
// it can be stored, compared and encoded as the number it is.
//
// RandomlyWithin/RandomlyWithinNext pick a deterministic second of a period
// so that many agents (salted with their host) spread the same periodic
// work. A period of 0 is a programming error. Safe to use from any task.
#ifndef QX_CORE_TS_TS_H_
#define QX_CORE_TS_TS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx::ts {

using TimePoint = std::chrono::system_clock::time_point;

class Ts {
 public:
  static constexpr std::string_view kGoTypeName = "ts.Ts";
  using GoUnderlyingInteger = uint32_t;  // formats as its number (%d, %v, %x)

  constexpr Ts() = default;
  constexpr Ts(uint32_t seconds) : s_(seconds) {}  // NOLINT: a Ts is its number
  constexpr operator uint32_t() const { return s_; }

  // The second as a point in time (UTC).
  TimePoint Time() const;

  constexpr Ts Add(uint32_t seconds) const { return Ts(s_ + seconds); }
  // t - u; callers pass an earlier u.
  constexpr uint32_t Sub(Ts u) const { return s_ - u.s_; }
  constexpr Ts Floor(uint32_t period) const { return Ts(s_ - s_ % period); }
  constexpr Ts Ceil(uint32_t period) const {
    return s_ % period == 0 ? *this : Floor(period).Add(period);
  }

  // t plus an offset in [0, period) that depends only on t + salt.
  Ts RandomlyWithinNext(uint32_t period, uint32_t salt = 0) const;
  // The same target second for every t of one period-aligned window.
  Ts RandomlyWithin(uint32_t period, uint32_t salt = 0) const {
    return Floor(period).RandomlyWithinNext(period, salt);
  }

 private:
  uint32_t s_ = 0;
};

// Its Unix second (rounded down), truncated to 32 bits.
Ts FromTime(TimePoint t);
Ts Now();

}  // namespace qx::ts

#endif  // QX_CORE_TS_TS_H_
