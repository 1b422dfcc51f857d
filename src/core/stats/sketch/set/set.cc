/*
 * Stores a key's fingerprint in its slot of each level and judges from the slots' contents whether
 * the key was seen. Update and Lookup rank the evidence alike, but only Update writes and moves
 * the counters.
 */
#include "core/stats/sketch/set/set.h"

namespace qx::set {

uint32_t Fingerprint(uint64_t key) {
  if (auto low = static_cast<uint32_t>(key); low != 0) return low;
  if (auto high = static_cast<uint32_t>(key >> 32); high != 0) return high;
  return 0x89A50209;
}

Sketch::Sketch(const lastseen::LevelLengths& lengths)
    : levels_(lengths), capacity_(lastseen::CapacityOf(lengths)) {}

SeenCertainty Sketch::Update(uint64_t key) {
  const uint32_t fp = Fingerprint(key);
  bool empty = false;
  bool matched = false;
  for (int i = 0; i < lastseen::kLevels; ++i) {
    uint32_t& slot = levels_.Slot(i, key);
    if (slot == 0) {
      empty = true;
    } else if (slot == fp) {
      matched = true;
    }
    slot = fp;
  }
  // Empty outranks matched: an earlier write of this key would have filled every slot, so a
  // matching fingerprint beside an empty slot was left by another key.
  if (empty) {
    ++used_lower_;
    ++used_upper_;
    return SeenCertainty::kNotSeen;
  }
  if (matched) return SeenCertainty::kSeen;
  ++used_upper_;
  return SeenCertainty::kPossiblySeen;
}

SeenCertainty Sketch::Lookup(uint64_t key) const {
  const uint32_t fp = Fingerprint(key);
  bool matched = false;
  for (int i = 0; i < lastseen::kLevels; ++i) {
    uint32_t slot = levels_.Slot(i, key);
    // This can still overrule a match found in an earlier level.
    if (slot == 0) return SeenCertainty::kNotSeen;
    if (slot == fp) matched = true;
  }
  return matched ? SeenCertainty::kSeen : SeenCertainty::kPossiblySeen;
}

rt::Result<Sketch> NewSketch(int64_t capacity) {
  auto lengths = lastseen::LevelSizes(capacity);
  if (!lengths.ok()) return lengths.error();
  return Sketch(*lengths);
}

}  // namespace qx::set
