#include "core/stats/sketch/lastseen/lastseen.h"

#include <cmath>
#include <ostream>

namespace qx::lastseen {
namespace {

// Odd primes below 128 × kWords: bit b of word w stands for 128w + 2b + 1.
constexpr size_t kWords = 11704;

struct PrimeTable {
  std::array<uint64_t, kWords> words{};

  PrimeTable() {
    constexpr uint32_t kLimit = 128 * kWords;
    // Sieve over the odd numbers: composite[i] stands for 2i + 1.
    std::vector<bool> composite(kLimit / 2);
    composite[0] = true;  // 1
    for (uint32_t p = 3; uint64_t{p} * p < kLimit; p += 2) {
      if (composite[p / 2]) continue;
      for (uint32_t m = p * p; m < kLimit; m += 2 * p) composite[m / 2] = true;
    }
    for (uint32_t i = 0; i < kLimit / 2; ++i) {
      if (!composite[i]) words[i / 64] |= uint64_t{1} << (i % 64);
    }
  }
};

const PrimeTable& Table() {
  static const PrimeTable* const table = new PrimeTable();
  return *table;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint32_t start, int count) {
  std::vector<uint32_t> out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  if (start <= 2) {
    out.push_back(2);
    if (count == 1) return out;
    start = 3;
  }
  const PrimeTable& table = Table();
  size_t w = start / 128;
  unsigned b = (start / 2) % 64;
  for (; w < kWords; ++w, b = 0) {
    uint64_t bits = table.words[w] >> b << b;
    while (bits != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctzll(bits));
      out.push_back(static_cast<uint32_t>(128 * w + 2 * bit + 1));
      if (out.size() == static_cast<size_t>(count)) return out;
      bits &= bits - 1;
    }
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, SeenCertainty c) {
  switch (c) {
    case SeenCertainty::kNotSeen:
      return os << "not seen";
    case SeenCertainty::kPossiblySeen:
      return os << "possibly seen";
    case SeenCertainty::kSeen:
      return os << "seen";
  }
  return os << "certainty " << static_cast<int>(c);
}

rt::Result<LevelLengths> LevelSizes(int64_t capacity) {
  static const rt::Error kUnsupported = rt::Error::New("NewSketch unsupported size");
  if (capacity < 0) capacity = 0;
  // Above the bound the start lies past the table's seventh-from-last prime;
  // refusing early also keeps 10c and its float clear of any overflow.
  if (capacity > kMaxCapacity) return kUnsupported;
  double start = std::ceil(static_cast<double>(10 * capacity) / 7);
  std::vector<uint32_t> primes = GetPrimesFrom(static_cast<uint32_t>(start), kLevels);
  if (primes.size() != kLevels) return kUnsupported;
  LevelLengths lengths;
  for (int i = 0; i < kLevels; ++i) lengths[i] = primes[i];
  return lengths;
}

}  // namespace qx::lastseen
