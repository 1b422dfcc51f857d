/*
 * Reduces tag pairs to 64-bit keys and counts the new ones. AddTag looks the key up in the sketch
 * and passes only new pairs on to the rate detector, which judges the rate. NewDetector settles
 * the sketch's size, the one step that can fail, before it joins the two.
 */
#include "queryagent/tagrate/tagrate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/stats/sketch/lastseen/lastseen.h"

namespace qx::tagrate {
namespace {

constexpr uint64_t kPolynomial = 0xC96C5795D7870F42;  // ECMA-182, reflected

constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < 256; ++i) {
    // Entry i is what eight single-bit steps make of byte i, so Feed can take a whole byte at
    // once.
    uint64_t crc = i;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint64_t, 256> kTable = MakeTable();

// Feeds bytes into a running (not yet inverted) remainder.
uint64_t Feed(uint64_t crc, std::string_view bytes) {
  for (unsigned char c : bytes) crc = kTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return crc;
}

// 2 × rate × threshold, truncated, as a capacity hint within the sketch's bound.
int64_t SizingHint(double rate, ts::Ts time_threshold) {
  const double n = 2 * rate * static_cast<double>(uint32_t{time_threshold});
  // Written as a negation so that NaN, for which the comparison is false, also gives 0.
  if (!(n > 0)) return 0;
  // The cap comes before the cast, since converting an out-of-range double to an integer is
  // undefined.
  if (n >= static_cast<double>(lastseen::kMaxCapacity)) return lastseen::kMaxCapacity;
  return static_cast<int64_t>(n);
}

}  // namespace

uint64_t Crc64(std::string_view bytes) { return ~Feed(~uint64_t{0}, bytes); }

// The three parts share one running remainder, inverted once at each end, so no joined string is
// needed.
uint64_t TagKey(std::string_view name, std::string_view value) {
  return ~Feed(Feed(Feed(~uint64_t{0}, name), "="), value);
}

Detector::Detector(lastseen32p::Sketch sketch, ratedetector::Detector rate, ts::Ts time_threshold)
    : sketch_(std::move(sketch)), rate_(std::move(rate)), time_threshold_(time_threshold) {}

void Detector::AddTag(std::string_view name, std::string_view value, ts::Ts t) {
  const lastseen32p::Seen prev = sketch_.LookupAndUpdate(TagKey(name, value), t);
  // The comparison of times is strict: with a threshold of 60, a pair from 900 is recent at 959
  // but new at 960. A pair the sketch is not sure of counts as new.
  const bool recent = prev.certainty == lastseen32p::SeenCertainty::kSeen &&
                      prev.time > static_cast<uint32_t>(t - time_threshold_);
  if (!recent) rate_.Inc(t.Time(), 1.0);
}

rt::Result<Detector> NewDetector(int64_t slots, ts::Ts time_threshold, double rate,
                                 ratedetector::Clock clock) {
  // With rate 10 and threshold 60 the hint is 1200, so 7500 slots win.
  auto sketch = lastseen32p::NewSketch(std::max(slots, SizingHint(rate, time_threshold)));
  if (!sketch.ok()) return sketch.error();
  return Detector(std::move(sketch).value(), ratedetector::New(rate, std::move(clock)),
                  time_threshold);
}

}  // namespace qx::tagrate
