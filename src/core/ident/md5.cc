// MD5 as RFC 1321 defines it, written out here: every query id hashes one
// short digest, and the general-purpose library's per-call set-up (a context
// allocated, initialised, cleansed and freed) cost more than hashing the
// text itself.
#include "core/ident/md5.h"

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

// One 64-byte block into the state. The four rounds differ in their
// function, the order they take the words in and their rotations.
void Block(State* st, const uint8_t* p) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = Load32(p + 4 * i);
  uint32_t a = st->a, b = st->b, c = st->c, d = st->d;
  auto step = [](uint32_t& w, uint32_t f, uint32_t t, int s, uint32_t next) {
    w = next + Rotl(w + f + t, s);
  };
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
    step(a, d ^ (b & (c ^ d)), x[i] + kK[i], 7, b);
    step(d, c ^ (a & (b ^ c)), x[i + 1] + kK[i + 1], 12, a);
    step(c, b ^ (d & (a ^ b)), x[i + 2] + kK[i + 2], 17, d);
    step(b, a ^ (c & (d ^ a)), x[i + 3] + kK[i + 3], 22, c);
  }
#pragma GCC unroll 4
  for (int i = 16; i < 32; i += 4) {
    step(a, c ^ (d & (b ^ c)), x[(5 * i + 1) & 15] + kK[i], 5, b);
    step(d, b ^ (c & (a ^ b)), x[(5 * i + 6) & 15] + kK[i + 1], 9, a);
    step(c, a ^ (b & (d ^ a)), x[(5 * i + 11) & 15] + kK[i + 2], 14, d);
    step(b, d ^ (a & (c ^ d)), x[(5 * i) & 15] + kK[i + 3], 20, c);
  }
#pragma GCC unroll 4
  for (int i = 32; i < 48; i += 4) {
    step(a, b ^ c ^ d, x[(3 * i + 5) & 15] + kK[i], 4, b);
    step(d, a ^ b ^ c, x[(3 * i + 8) & 15] + kK[i + 1], 11, a);
    step(c, d ^ a ^ b, x[(3 * i + 11) & 15] + kK[i + 2], 16, d);
    step(b, c ^ d ^ a, x[(3 * i + 14) & 15] + kK[i + 3], 23, c);
  }
#pragma GCC unroll 4
  for (int i = 48; i < 64; i += 4) {
    step(a, c ^ (b | ~d), x[(7 * i) & 15] + kK[i], 6, b);
    step(d, b ^ (a | ~c), x[(7 * i + 7) & 15] + kK[i + 1], 10, a);
    step(c, a ^ (d | ~b), x[(7 * i + 14) & 15] + kK[i + 2], 15, d);
    step(b, d ^ (c | ~a), x[(7 * i + 21) & 15] + kK[i + 3], 21, c);
  }
  st->a += a;
  st->b += b;
  st->c += c;
  st->d += d;
}

void Store32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) {
  State st;
  const uint8_t* p = data.data();
  size_t left = data.size();
  for (; left >= 64; left -= 64, p += 64) Block(&st, p);
  // The tail, a 1 bit, zeros and the length in bits (little-endian) fill
  // one or two last blocks.
  uint8_t tail[128] = {};
  if (left > 0) std::memcpy(tail, p, left);
  tail[left] = 0x80;
  const size_t last = left < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[last - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  Block(&st, tail);
  if (last == 128) Block(&st, tail + 64);
  std::array<uint8_t, 16> sum;
  Store32(st.a, sum.data());
  Store32(st.b, sum.data() + 4);
  Store32(st.c, sum.data() + 8);
  Store32(st.d, sum.data() + 12);
  return sum;
}

}  // namespace qx::ident
