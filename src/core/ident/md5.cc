// MD5 as RFC 1321 defines it, written out here: every query id hashes one
// short digest, and the general-purpose library's per-call set-up (a context
// allocated, initialised, cleansed and freed) cost more than hashing the
// text itself.
#include "core/ident/md5.h"

#include <algorithm>
#include <cstring>

namespace qx::ident {

namespace {

// The additive constants: the integer part of 2^32 * |sin(i + 1)|.
constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct State {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// One 64-byte block into each of N states. The four rounds differ in their
// function, the order they take the words in and their rotations. Each step
// depends on the one before it (`next`, the value that step wrote): the
// functions take `next` last and the sum of what does not depend on it is
// formed first, so that the chain from step to step stays short; with N > 1
// the chains of the lanes run side by side.
template <int N>
void Blocks(State* const (&st)[N], const uint8_t* const (&p)[N]) {
  uint32_t x[N][16];
  uint32_t a[N], b[N], c[N], d[N];
#pragma GCC unroll 2
  for (int l = 0; l < N; ++l) {
    for (int i = 0; i < 16; ++i) x[l][i] = Load32(p[l] + 4 * i);
    a[l] = st[l]->a;
    b[l] = st[l]->b;
    c[l] = st[l]->c;
    d[l] = st[l]->d;
  }
  auto step = [](uint32_t& w, uint32_t early, uint32_t late, int s, uint32_t next) {
    w = next + Rotl((w + early) + late, s);
  };
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
#pragma GCC unroll 2
    for (int l = 0; l < N; ++l) {
      step(a[l], x[l][i] + kK[i], d[l] ^ (b[l] & (c[l] ^ d[l])), 7, b[l]);
      step(d[l], x[l][i + 1] + kK[i + 1], c[l] ^ (a[l] & (b[l] ^ c[l])), 12, a[l]);
      step(c[l], x[l][i + 2] + kK[i + 2], b[l] ^ (d[l] & (a[l] ^ b[l])), 17, d[l]);
      step(b[l], x[l][i + 3] + kK[i + 3], a[l] ^ (c[l] & (d[l] ^ a[l])), 22, c[l]);
    }
  }
  // G(x, y, z) = (x & z) | (y & ~z): the halves share no bit, so they add.
#pragma GCC unroll 4
  for (int i = 16; i < 32; i += 4) {
#pragma GCC unroll 2
    for (int l = 0; l < N; ++l) {
      step(a[l], x[l][(5 * i + 1) & 15] + kK[i] + (c[l] & ~d[l]), b[l] & d[l], 5, b[l]);
      step(d[l], x[l][(5 * i + 6) & 15] + kK[i + 1] + (b[l] & ~c[l]), a[l] & c[l], 9, a[l]);
      step(c[l], x[l][(5 * i + 11) & 15] + kK[i + 2] + (a[l] & ~b[l]), d[l] & b[l], 14, d[l]);
      step(b[l], x[l][(5 * i) & 15] + kK[i + 3] + (d[l] & ~a[l]), c[l] & a[l], 20, c[l]);
    }
  }
#pragma GCC unroll 4
  for (int i = 32; i < 48; i += 4) {
#pragma GCC unroll 2
    for (int l = 0; l < N; ++l) {
      step(a[l], x[l][(3 * i + 5) & 15] + kK[i], b[l] ^ (c[l] ^ d[l]), 4, b[l]);
      step(d[l], x[l][(3 * i + 8) & 15] + kK[i + 1], a[l] ^ (b[l] ^ c[l]), 11, a[l]);
      step(c[l], x[l][(3 * i + 11) & 15] + kK[i + 2], d[l] ^ (a[l] ^ b[l]), 16, d[l]);
      step(b[l], x[l][(3 * i + 14) & 15] + kK[i + 3], c[l] ^ (d[l] ^ a[l]), 23, c[l]);
    }
  }
#pragma GCC unroll 4
  for (int i = 48; i < 64; i += 4) {
#pragma GCC unroll 2
    for (int l = 0; l < N; ++l) {
      step(a[l], x[l][(7 * i) & 15] + kK[i], c[l] ^ (b[l] | ~d[l]), 6, b[l]);
      step(d[l], x[l][(7 * i + 7) & 15] + kK[i + 1], b[l] ^ (a[l] | ~c[l]), 10, a[l]);
      step(c[l], x[l][(7 * i + 14) & 15] + kK[i + 2], a[l] ^ (d[l] | ~b[l]), 15, d[l]);
      step(b[l], x[l][(7 * i + 21) & 15] + kK[i + 3], d[l] ^ (c[l] | ~a[l]), 21, c[l]);
    }
  }
#pragma GCC unroll 2
  for (int l = 0; l < N; ++l) {
    st[l]->a += a[l];
    st[l]->b += b[l];
    st[l]->c += c[l];
    st[l]->d += d[l];
  }
}

void Store32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A message as its blocks: the whole ones in place, then the tail, a 1 bit,
// zeros and the length in bits (little-endian) in one or two more.
struct Message {
  explicit Message(std::span<const uint8_t> data) : data(data.data()), whole(data.size() / 64) {
    const size_t left = data.size() % 64;
    if (left > 0) std::memcpy(tail, data.data() + 64 * whole, left);
    tail[left] = 0x80;
    const size_t last = left < 56 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[last - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    blocks = whole + last / 64;
  }
  const uint8_t* Block(size_t k) const {
    return k < whole ? data + 64 * k : tail + 64 * (k - whole);
  }

  const uint8_t* data;
  size_t whole;
  size_t blocks = 0;
  uint8_t tail[128] = {};
};

std::array<uint8_t, 16> Sum(const State& st) {
  std::array<uint8_t, 16> sum;
  Store32(st.a, sum.data());
  Store32(st.b, sum.data() + 4);
  Store32(st.c, sum.data() + 8);
  Store32(st.d, sum.data() + 12);
  return sum;
}

}  // namespace

std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) {
  const Message m(data);
  State st;
  for (size_t k = 0; k < m.blocks; ++k) Blocks<1>({&st}, {m.Block(k)});
  return Sum(st);
}

std::array<std::array<uint8_t, 16>, 2> MD5SumPair(std::span<const uint8_t> first,
                                                  std::span<const uint8_t> second) {
  const Message m0(first), m1(second);
  State s0, s1;
  const size_t both = std::min(m0.blocks, m1.blocks);
  for (size_t k = 0; k < both; ++k) Blocks<2>({&s0, &s1}, {m0.Block(k), m1.Block(k)});
  for (size_t k = both; k < m0.blocks; ++k) Blocks<1>({&s0}, {m0.Block(k)});
  for (size_t k = both; k < m1.blocks; ++k) Blocks<1>({&s1}, {m1.Block(k)});
  return {Sum(s0), Sum(s1)};
}

}  // namespace qx::ident
