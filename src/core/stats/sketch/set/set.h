// set.Sketch remembers which 64-bit keys it was given, by a 32-bit
// fingerprint per level slot, and says how sure it is that it saw a key.
// The fingerprint is the key's low 32 bits, else its high 32 bits, else
// 0x89A50209, so it is never 0 (the empty slot). Keys are forgotten as
// others overwrite their slots; keys with the same fingerprint are alike.
//
// Fixed size (about 10 × capacity slots of 4 bytes); no operation allocates.
// Not safe for concurrent use: the owning task serialises access.
#ifndef QX_CORE_STATS_SKETCH_SET_SET_H_
#define QX_CORE_STATS_SKETCH_SET_SET_H_

#include <cstdint>

#include "core/stats/sketch/lastseen/lastseen.h"
#include "rt/error.h"

namespace qx::set {

using SeenCertainty = lastseen::SeenCertainty;

class Sketch {
 public:
  Sketch(Sketch&&) = default;
  Sketch& operator=(Sketch&&) = default;

  // Records the key; returns what Lookup gave before.
  SeenCertainty Update(uint64_t key);
  // Not seen when one of the key's slots is empty, seen when one holds its
  // fingerprint, possibly seen otherwise.
  SeenCertainty Lookup(uint64_t key) const;

  // ceil(7 × length of level 0 / 10).
  uint32_t Capacity() const { return capacity_; }
  // Updates that found the key certainly new.
  uint32_t UsedLower() const { return used_lower_; }
  // Updates that found the key new or possibly new.
  uint32_t UsedUpper() const { return used_upper_; }
  const lastseen::LevelLengths& Lengths() const { return levels_.Lengths(); }

 private:
  friend rt::Result<Sketch> NewSketch(int64_t capacity);
  explicit Sketch(const lastseen::LevelLengths& lengths);

  lastseen::Levels<uint32_t> levels_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// The fingerprint a key is stored as.
uint32_t Fingerprint(uint64_t key);

// Zeroed levels and counters for `capacity` keys, or
// "NewSketch unsupported size".
rt::Result<Sketch> NewSketch(int64_t capacity);

}  // namespace qx::set

#endif  // QX_CORE_STATS_SKETCH_SET_SET_H_
