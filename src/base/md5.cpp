/*
 * Hashes a byte stream of any length into a 16-byte MD5 digest without holding the whole input.
 * Update cuts the input into 64-byte blocks and Transform folds each one into the four words of
 * state_; bytes short of a block wait in buffer_ for the next call. Final sends its padding and
 * the message length through Update as well, then writes the state out as bytes. ComputeMd5 runs
 * the whole sequence for data already in memory.
 */
#include "base/md5.h"

#include <cstring>

namespace br {

namespace {

// n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined; kShift holds 4
// to 23.
inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, buffer_{} {}

// The four rounds written out step by step: the digest is computed over whole module
// files, and the unrolled form runs about half again as fast as a loop that picks the
// round function per step.
#define MD5_STEP(f, a, b, c, d, x, s, t) \
  a += f(b, c, d) + (x) + (t);          \
  a = RotateLeft(a, s) + b;
// Picks bits: y where x has a 1, z where it has a 0. This equals (x & y) | (~x & z) with one
// operation less.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void Md5::Transform(const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Building words byte by byte gives little-endian order and works at any alignment, which
    // matters because Update passes the caller's pointer straight in.
    m[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
           (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
    // Each step changes one word and the roles shift by one, so after four steps they are back in
    // place; hence the stride of 4.
    MD5_STEP(MD5_F, a, b, c, d, m[i + 0], kShift[i + 0], kSine[i + 0]);
    MD5_STEP(MD5_F, d, a, b, c, m[i + 1], kShift[i + 1], kSine[i + 1]);
    MD5_STEP(MD5_F, c, d, a, b, m[i + 2], kShift[i + 2], kSine[i + 2]);
    MD5_STEP(MD5_F, b, c, d, a, m[i + 3], kShift[i + 3], kSine[i + 3]);
  }
#pragma GCC unroll 4
  for (int i = 16; i < 32; i += 4) {
    // For i = 16 the word indexes are 81, 86, 91 and 96 & 15, that is 1, 6, 11 and 0.
    MD5_STEP(MD5_G, a, b, c, d, m[(5 * i + 1) & 15], kShift[i + 0], kSine[i + 0]);
    MD5_STEP(MD5_G, d, a, b, c, m[(5 * i + 6) & 15], kShift[i + 1], kSine[i + 1]);
    MD5_STEP(MD5_G, c, d, a, b, m[(5 * i + 11) & 15], kShift[i + 2], kSine[i + 2]);
    MD5_STEP(MD5_G, b, c, d, a, m[(5 * i + 16) & 15], kShift[i + 3], kSine[i + 3]);
  }
#pragma GCC unroll 4
  for (int i = 32; i < 48; i += 4) {
    MD5_STEP(MD5_H, a, b, c, d, m[(3 * i + 5) & 15], kShift[i + 0], kSine[i + 0]);
    MD5_STEP(MD5_H, d, a, b, c, m[(3 * i + 8) & 15], kShift[i + 1], kSine[i + 1]);
    MD5_STEP(MD5_H, c, d, a, b, m[(3 * i + 11) & 15], kShift[i + 2], kSine[i + 2]);
    MD5_STEP(MD5_H, b, c, d, a, m[(3 * i + 14) & 15], kShift[i + 3], kSine[i + 3]);
  }
#pragma GCC unroll 4
  for (int i = 48; i < 64; i += 4) {
    MD5_STEP(MD5_I, a, b, c, d, m[(7 * i) & 15], kShift[i + 0], kSine[i + 0]);
    MD5_STEP(MD5_I, d, a, b, c, m[(7 * i + 7) & 15], kShift[i + 1], kSine[i + 1]);
    MD5_STEP(MD5_I, c, d, a, b, m[(7 * i + 14) & 15], kShift[i + 2], kSine[i + 2]);
    MD5_STEP(MD5_I, b, c, d, a, m[(7 * i + 21) & 15], kShift[i + 3], kSine[i + 3]);
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

void Md5::Update(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Bytes waiting in buffer_: after 65 bytes bit_count_ is 520, and 520 >> 3 & 63 gives 1.
  size_t used = static_cast<size_t>((bit_count_ >> 3) & 63);
  bit_count_ += static_cast<uint64_t>(size) << 3;
  if (used) {
    size_t take = 64 - used;
    if (size < take) {
      memcpy(buffer_ + used, p, size);
      return;
    }
    memcpy(buffer_ + used, p, take);
    Transform(buffer_);
    p += take;
    size -= take;
  }
  for (; size >= 64; p += 64, size -= 64) Transform(p);
  // The buffer is empty here, either from the start or just hashed above, so the rest goes to its
  // beginning.
  if (size) memcpy(buffer_, p, size);
}

Md5Digest Md5::Final() {
  uint8_t length[8];
  // Taken before padding, because the Update calls below advance bit_count_ too.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bit_count_ >> (8 * i));
  static const uint8_t kPadding[64] = {0x80};
  size_t used = static_cast<size_t>((bit_count_ >> 3) & 63);
  // Fills up to byte 56 of a block, leaving 8 for the length. The pad is 1 to 64 bytes: 55 used
  // gives 1, 56 used gives 64.
  size_t pad = used < 56 ? 56 - used : 120 - used;
  Update(kPadding, pad);
  Update(length, 8);
  Md5Digest digest;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
  }
  return digest;
}

Md5Digest ComputeMd5(const void* data, size_t size) {
  Md5 md5;
  md5.Update(data, size);
  return md5.Final();
}

}  // namespace br
