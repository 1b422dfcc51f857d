// What the fixed-size sketches of 64-bit keys share: seven levels, each an
// array whose length is a different prime, in which a key owns the slot
// "key modulo length". The primes come from a table of the odd primes below
// 1,498,112 (built once per process, read-only after).
//
// A capacity c gives seven primes from ceil(10c / 7) on; capacities above
// kMaxCapacity find fewer than seven and are refused with
// "NewSketch unsupported size". A negative capacity counts as 0.
#ifndef QX_CORE_STATS_SKETCH_LASTSEEN_LASTSEEN_H_
#define QX_CORE_STATS_SKETCH_LASTSEEN_LASTSEEN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "rt/error.h"

namespace qx::lastseen {

inline constexpr int kLevels = 7;
// The largest capacity that still finds seven primes (start 1,497,983).
inline constexpr int64_t kMaxCapacity = 1048588;

using LevelLengths = std::array<uint32_t, kLevels>;

// Up to `count` primes not below `start`, increasing; fewer when the table
// ends first. A count of 0 or less gives none.
std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count);

// The seven level lengths for a capacity, or "NewSketch unsupported size".
rt::Result<LevelLengths> LevelSizes(int64_t capacity);

// How sure a sketch is that it saw a key.
enum class SeenCertainty : uint8_t {
  kNotSeen = 0,
  kPossiblySeen = 1,
  kSeen = 2,
};
// "not seen", "possibly seen", "seen".
std::ostream& operator<<(std::ostream& os, SeenCertainty c);

// key % d for a fixed d below 2^32 without a division (the method of
// Lemire, Kaser and Kurz, "Faster remainder by direct computation"): the
// slot index is on every sketch operation's path, seven times over.
class FastMod {
 public:
  FastMod() = default;
  explicit FastMod(uint32_t d) : m_(~static_cast<unsigned __int128>(0) / d + 1), d_(d) {}
  uint64_t operator()(uint64_t key) const {
    const unsigned __int128 low = m_ * key;
    const unsigned __int128 bottom =
        (static_cast<uint64_t>(low) * static_cast<unsigned __int128>(d_)) >> 64;
    const unsigned __int128 top =
        static_cast<uint64_t>(low >> 64) * static_cast<unsigned __int128>(d_);
    return static_cast<uint64_t>((bottom + top) >> 64);
  }

 private:
  unsigned __int128 m_ = 0;
  uint64_t d_ = 1;
};

// Seven zeroed levels of slots of type T in one allocation, fixed at
// creation. Move-only.
template <typename T>
class Levels {
 public:
  explicit Levels(const LevelLengths& lengths) : lengths_(lengths) {
    size_t total = 0;
    for (int i = 0; i < kLevels; ++i) {
      offsets_[i] = total;
      mods_[i] = FastMod(lengths[i]);
      total += lengths[i];
    }
    slots_ = std::make_unique<T[]>(total);  // value-initialised: all empty
  }
  Levels(Levels&&) = default;
  Levels& operator=(Levels&&) = default;

  T& Slot(int level, uint64_t key) { return slots_[Index(level, key)]; }
  T Slot(int level, uint64_t key) const { return slots_[Index(level, key)]; }
  const LevelLengths& Lengths() const { return lengths_; }

 private:
  size_t Index(int level, uint64_t key) const { return offsets_[level] + mods_[level](key); }

  LevelLengths lengths_;
  std::array<size_t, kLevels> offsets_{};
  std::array<FastMod, kLevels> mods_{};
  std::unique_ptr<T[]> slots_;
};

// ceil(7 × length of level 0 / 10): the number of keys the levels hold well.
inline uint32_t CapacityOf(const LevelLengths& lengths) {
  return static_cast<uint32_t>((7 * uint64_t{lengths[0]} + 9) / 10);
}

}  // namespace qx::lastseen

#endif  // QX_CORE_STATS_SKETCH_LASTSEEN_LASTSEEN_H_
