/*
 * Packs a time and the key's low bits into one word and writes it to the key's slot in each level.
 * Update goes through LookupAndUpdate, which first lets Word settle the time to store, then reads
 * and overwrites the slots in one loop, and last passes the certainty to Count. Lookup reaches the
 * same verdict without changing anything.
 */
#include "core/stats/sketch/lastseen32p/lastseen32p.h"

#include <algorithm>
#include <ostream>

namespace qx::lastseen32p {
namespace {

constexpr uint32_t Low(uint64_t w) { return static_cast<uint32_t>(w); }
constexpr uint32_t High(uint64_t w) { return static_cast<uint32_t>(w >> 32); }

}  // namespace

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "(" << s.time << ", " << s.certainty << ")";
}

Sketch::Sketch(const lastseen::LevelLengths& lengths)
    : levels_(lengths), capacity_(lastseen::CapacityOf(lengths)) {}

// The time rule, then the slot word for the key.
uint64_t Sketch::Word(uint64_t key, uint32_t t) {
  // first_value_ stays 0 until the first write. Raising a first time of 0 to 1 keeps the word
  // nonzero even for a key whose low bits are 0; times 0, 100, 30 are stored as 1, 100, 100.
  if (first_value_ == 0) {
    if (t == 0) t = 1;
    first_value_ = t;
    last_value_ = t;
  } else if (t < last_value_) {
    t = last_value_;
  } else {
    last_value_ = t;
  }
  return uint64_t{t} << 32 | Low(key);
}

void Sketch::Count(SeenCertainty c) {
  // A new key raises both counters, a possible one only the upper, and a seen one neither.
  if (c == SeenCertainty::kNotSeen) ++used_lower_;
  if (c != SeenCertainty::kSeen) ++used_upper_;
}

// A lookup before the write gives the same certainty as the walk that
// Update describes: not seen when any slot was empty, seen when one carried
// the key's bits, possibly seen otherwise.
SeenCertainty Sketch::Update(uint64_t key, uint32_t t) { return LookupAndUpdate(key, t).certainty; }

Seen Sketch::Lookup(uint64_t key) const {
  uint32_t least = UINT32_MAX;
  for (int i = 0; i < lastseen::kLevels; ++i) {
    uint64_t slot = levels_.Slot(i, key);
    if (slot == 0) return Seen{};
    if (Low(slot) == Low(key)) {
      // A match alone is not enough: a write fills all seven slots, so an empty one further on
      // proves that this key was never written and the match came from another key.
      for (int j = i + 1; j < lastseen::kLevels; ++j) {
        if (levels_.Slot(j, key) == 0) return Seen{};
      }
      return Seen{High(slot), SeenCertainty::kSeen};
    }
    least = std::min(least, High(slot));
  }
  return Seen{least, SeenCertainty::kPossiblySeen};
}

Seen Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  const uint64_t word = Word(key, t);
  uint32_t least = UINT32_MAX;
  bool empty = false;
  bool matched = false;
  uint32_t matched_time = 0;
  for (int i = 0; i < lastseen::kLevels; ++i) {
    uint64_t& slot = levels_.Slot(i, key);
    if (slot == 0) {
      empty = true;
    } else if (!matched) {
      // Only the first matching level supplies the time; least matters only if no level matches.
      if (Low(slot) == Low(key)) {
        matched = true;
        matched_time = High(slot);
      } else {
        least = std::min(least, High(slot));
      }
    }
    // The old word has been examined by now, so the answer describes the state before this write.
    slot = word;
  }
  Seen seen;
  if (empty) {
    seen = Seen{};
  } else if (matched) {
    seen = Seen{matched_time, SeenCertainty::kSeen};
  } else {
    seen = Seen{least, SeenCertainty::kPossiblySeen};
  }
  Count(seen.certainty);
  return seen;
}

rt::Result<Sketch> NewSketch(int64_t capacity) {
  auto lengths = lastseen::LevelSizes(capacity);
  if (!lengths.ok()) return lengths.error();
  return Sketch(*lengths);
}

}  // namespace qx::lastseen32p
