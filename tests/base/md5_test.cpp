/*
 * Checks MD5 digests against known results and checks that splitting the input does not change
 * them. The one-shot ComputeMd5 is tested first through its hex form, then serves as the reference
 * for an Md5 object that is fed by Update and closed by Final.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const br::Md5Digest& d) {
  std::string s;
  // Two hex digits and the terminating null.
  char buf[3];
  for (uint8_t b : d) {
    snprintf(buf, sizeof(buf), "%02x", b);
    s += buf;
  }
  return s;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(br::ComputeMd5(c.input, strlen(c.input))), c.digest) << c.input;
  }
}

// Feeding the same bytes in pieces of every size around the 64-byte block and the
// 56-byte padding edge gives the one-shot digest.
TEST(Md5, PiecewiseUpdatesMatchOneShot) {
  std::string data;
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 7, 138, 13 and
  // so on.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * 131 + 7) & 0xFF);
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    br::Md5Digest whole = br::ComputeMd5(data.data(), len);
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      br::Md5 md5;
      // The last piece may be short: 65 bytes in pieces of 64 are fed as 64 and 1.
      for (size_t off = 0; off < len; off += piece) md5.Update(data.data() + off, std::min(piece, len - off));
      EXPECT_EQ(md5.Final(), whole) << "len " << len << " piece " << piece;
    }
  }
}

}  // namespace
