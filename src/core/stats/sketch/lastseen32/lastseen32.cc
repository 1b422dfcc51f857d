/*
 * Implements the sketch over the shared level table: writing and reading visit the same slot per
 * level, so a lookup sees what the last writers of those slots left.
 */
#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <algorithm>

namespace qx::lastseen32 {

bool Sketch::Update(uint64_t key, uint32_t v) {
  bool seen = true;
  for (int i = 0; i < lastseen::kLevels; ++i) {
    uint32_t& slot = levels_.Slot(i, key);
    // Emptiness is noted before the slot is overwritten, and the loop runs on because all levels
    // must receive v.
    if (slot == 0) seen = false;
    slot = v;
  }
  return seen;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t least = UINT32_MAX;
  for (int i = 0; i < lastseen::kLevels; ++i) {
    uint32_t slot = levels_.Slot(i, key);
    if (slot == 0) return 0;
    least = std::min(least, slot);
  }
  return least;
}

rt::Result<Sketch> NewSketch(int64_t capacity) {
  auto lengths = lastseen::LevelSizes(capacity);
  if (!lengths.ok()) return lengths.error();
  return Sketch(*lengths);
}

}  // namespace qx::lastseen32
