// lastseen32.Sketch remembers, per 64-bit key, the last 32-bit value written
// for it (the sample filters keep seconds and minutes in it) without storing
// the key. A key owns one slot in each of seven levels; a slot of 0 is empty,
// so 0 reads as "never written". Old keys fade as others overwrite their
// slots: a lookup then gives the smallest value of the seven slots.
//
// Fixed size (about 10 × capacity slots of 4 bytes); no operation allocates.
// Not safe for concurrent use: the owning task serialises access.
#ifndef QX_CORE_STATS_SKETCH_LASTSEEN32_LASTSEEN32_H_
#define QX_CORE_STATS_SKETCH_LASTSEEN32_LASTSEEN32_H_

#include <cstdint>

#include "core/stats/sketch/lastseen/lastseen.h"
#include "rt/error.h"

namespace qx::lastseen32 {

class Sketch {
 public:
  Sketch(Sketch&&) = default;
  Sketch& operator=(Sketch&&) = default;

  // Writes v into the key's seven slots. True when none of them was empty
  // before (the key counts as seen before).
  bool Update(uint64_t key, uint32_t v);
  // The smallest of the key's slots, or 0 when one of them is empty.
  uint32_t Lookup(uint64_t key) const;

  const lastseen::LevelLengths& Lengths() const { return levels_.Lengths(); }

 private:
  friend rt::Result<Sketch> NewSketch(int64_t capacity);
  explicit Sketch(const lastseen::LevelLengths& lengths) : levels_(lengths) {}
  lastseen::Levels<uint32_t> levels_;
};

// Zeroed levels for `capacity` keys, or "NewSketch unsupported size".
rt::Result<Sketch> NewSketch(int64_t capacity);

}  // namespace qx::lastseen32

#endif  // QX_CORE_STATS_SKETCH_LASTSEEN32_LASTSEEN32_H_
