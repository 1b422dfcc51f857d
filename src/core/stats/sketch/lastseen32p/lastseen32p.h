// lastseen32p.Sketch remembers, per 64-bit key, the last time written for it
// and also 32 bits of the key, so that it can say how sure it is: a slot word
// is the time in its high half and the key's low 32 bits in its low half.
// Stored times never go backwards: a time below the largest written so far
// is stored as that largest, and a first time of 0 as 1 (0 marks empty).
//
// Keys that differ only in their high 32 bits are alike to the sketch. The
// used counters are lower and upper estimates of the distinct keys written.
// Fixed size (about 10 × capacity slots of 8 bytes); no operation allocates.
// Not safe for concurrent use: the owning task serialises access.
#ifndef QX_CORE_STATS_SKETCH_LASTSEEN32P_LASTSEEN32P_H_
#define QX_CORE_STATS_SKETCH_LASTSEEN32P_LASTSEEN32P_H_

#include <cstdint>
#include <iosfwd>

#include "core/stats/sketch/lastseen/lastseen.h"
#include "rt/error.h"

namespace qx::lastseen32p {

using SeenCertainty = lastseen::SeenCertainty;

// A lookup's answer: the time last written for the key (0 when not seen) and
// how sure the sketch is of it.
struct Seen {
  uint32_t time = 0;
  SeenCertainty certainty = SeenCertainty::kNotSeen;
  friend bool operator==(const Seen&, const Seen&) = default;
};
// "(time, certainty)", for test failures.
std::ostream& operator<<(std::ostream& os, const Seen& s);

class Sketch {
 public:
  Sketch(Sketch&&) = default;
  Sketch& operator=(Sketch&&) = default;

  // Records t for the key; returns whether the key was seen before.
  SeenCertainty Update(uint64_t key, uint32_t t);
  // (0, not seen) when a slot is empty; (time, seen) from the first level
  // that carries the key's bits; otherwise (least time, possibly seen).
  Seen Lookup(uint64_t key) const;
  // What Lookup gives before the write, and Update's write, in one pass.
  Seen LookupAndUpdate(uint64_t key, uint32_t t);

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
  uint64_t Word(uint64_t key, uint32_t t);
  void Count(SeenCertainty c);

  lastseen::Levels<uint64_t> levels_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_value_ = 0;
  uint32_t last_value_ = 0;
};

// Zeroed levels and counters for `capacity` keys, or
// "NewSketch unsupported size".
rt::Result<Sketch> NewSketch(int64_t capacity);

}  // namespace qx::lastseen32p

#endif  // QX_CORE_STATS_SKETCH_LASTSEEN32P_LASTSEEN32P_H_
