#include "encoding/payload_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "encoding/guarded_buffer.h"

namespace {

std::string FromHex(const char* hex) {
  std::string out;
  unsigned v;
  for (const char* p = hex; p[0] && p[1];) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    sscanf(p, "%2x", &v);
    out.push_back(static_cast<char>(v));
    p += 2;
  }
  return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// RFC 6229, section 2: key stream at the listed offsets for three of its keys.
TEST(Rc4, Rfc6229Vectors) {
  struct Vector {
    const char* key;
    const char* stream[18];
  } vectors[] = {
      {"0102030405",
       {"b2396305f03dc027ccc3524a0a1118a8", "6982944f18fc82d589c403a47a0d0919",
        "28cb1132c96ce286421dcaadb8b69eae", "1cfcf62b03eddb641d77dfcf7f8d8c93",
        "42b7d0cdd918a8a33dd51781c81f4041", "6459844432a7da923cfb3eb4980661f6",
        "ec10327bde2beefd18f9277680457e22", "eb62638d4f0ba1fe9fca20e05bf8ff2b",
        "45129048e6a0ed0b56b490338f078da5", "30abbcc7c20b01609f23ee2d5f6bb7df",
        "3294f744d8f9790507e70f62e5bbceea", "d8729db41882259bee4f825325f5a130",
        "1eb14a0c13b3bf47fa2a0ba93ad45b8b", "cc582f8ba9f265e2b1be9112e975d2d7",
        "f2e30f9bd102ecbf75aaade9bc35c43c", "ec0e11c479dc329dc8da7968fe965681",
        "068326a2118416d21f9d04b2cd1ca050", "ff25b58995996707e51fbdf08b34d875"}},
      {"0102030405060708090a0b0c0d0e0f10",
       {"9ac7cc9a609d1ef7b2932899cde41b97", "5248c4959014126a6e8a84f11d1a9e1c",
        "065902e4b620f6cc36c8589f66432f2b", "d39d566bc6bce3010768151549f3873f",
        "b6d1e6c4a5e4771cad79538df295fb11", "c68c1d5c559a974123df1dbc52a43b89",
        "c5ecf88de897fd57fed301701b82a259", "eccbe13de1fcc91c11a0b26c0bc8fa4d",
        "e7a72574f8782ae26aabcf9ebcd66065", "bdf0324e6083dcc6d3cedd3ca8c53c16",
        "b40110c4190b5622a96116b0017ed297", "ffa0b514647ec04f6306b892ae661181",
        "d03d1bc03cd33d70dff9fa5d71963ebd", "8a44126411eaa78bd51e8d87a8879bf5",
        "fabeb76028ade2d0e48722e46c4615a3", "c05d88abd50357f935a63c59ee537623",
        "ff38265c1642c1abe8d3c2fe5e572bf8", "a36a4c301ae8ac13610ccbc12256cacc"}},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
       {"eaa6bd25880bf93d3f5d1e4ca2611d91", "cfa45c9f7e714b54bdfa80027cb14380",
        "114ae344ded71b35f2e60febad727fd8", "02e1e7056b0f623900496422943e97b6",
        "91cb93c787964e10d9527d999c6f936b", "49b18b42f8e8367cbeb5ef104ba1c7cd",
        "87084b3ba700bade955610672745b374", "e7a7b9e9ec540d5ff43bdb12792d1b35",
        "c799b596738f6b018c76c74b1759bd90", "7fec5bfd9f9b89ce6548309092d7e958",
        "40f250b26d1f096a4afd4c340a588815", "3e34135c79db010200767651cf263073",
        "f656abccf88dd827027b2ce917d464ec", "18b62503bfbc077fbabb98f20d98ab34",
        "8aed95ee5b0dcbfbef4eb21d3a3f52f9", "625a1ab00ee39a5327346bddb01a9c18",
        "a13a7c79c7e119b5ab0296ab28c300b9", "f3e4c0a2e02d1d01f7f0a74618af2b48"}},
  };
  const size_t offsets[18] = {0,    16,   240,  256,  496,  512,  752,  768,  1008,
                              1024, 1520, 1536, 2032, 2048, 3056, 3072, 4080, 4096};
  for (const Vector& v : vectors) {
    std::string key = FromHex(v.key);
    std::string stream(4112, '\0');
    Rc4 cipher(key.data(), key.size());
    // In uneven pieces: the key stream must continue across calls.
    size_t done = 0;
    for (size_t piece = 1; done < stream.size(); piece = piece * 3 + 1) {
      size_t n = std::min(piece, stream.size() - done);
      cipher.Process(&stream[done], &stream[done], n);
      done += n;
    }
    for (int i = 0; i < 18; ++i) {
      EXPECT_EQ(stream.substr(offsets[i], 16), FromHex(v.stream[i]))
          << "key " << v.key << " offset " << offsets[i];
    }
  }
}

TEST(UrlEncodeBase64, KnownTexts) {
  struct Case {
    std::string bytes;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"abc", "YWJj"},
      {"ab", "YWI%3D"},
      {"a", "YQ%3D%3D"},
      {"\xFB\xFF", "%2B%2F8%3D"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"hello world", "aGVsbG8gd29ybGQ%3D"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEncodeBase64(c.bytes.data(), c.bytes.size()), c.encoded);
    EXPECT_EQ(UrlDecodeBase64(c.encoded, strlen(c.encoded)), c.bytes) << c.encoded;
  }
  EXPECT_EQ(UrlEncode("a b&c=d/~*'()!-_.", 17), "a%20b%26c%3Dd%2F~*'()!-_.");
}

TEST(UrlDecodeBase64, DecoderRules) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"YWI=", "ab"},                            // padding not escaped
      {"%2B%2F8%3D", "\xFB\xFF"},                // upper-case escapes are decoded
      {" /8%3D", "\xFB\xFF"},                    // a space stands for "+"
      {"+/8=", "\xFB\xFF"},                      // "+" itself stays "+"
      {"YW\r\nJj", "abc"},                       // bytes outside the alphabet are skipped
      {"YWJj%", "abc"},                          // "%" at the end is copied, then skipped
      {"YWJj%4", "abc"},                         // ... and with one byte after it
      {std::string("YWJj\0YWJj", 9), "abc"},     // the walk stops at a NUL byte
      {"YWJj%00YWJj", "abc"},                    // ... also a decoded one
      {"AA%3D%3D", std::string(1, '\0')},        // a NUL in the output is kept
      {"YWJjZA", "abcd"},                        // missing padding is fine
      {"YWJj=", ""},                             // "=" after a full group: invalid
      {"YWJjZ=", ""},                            // "=" after 1 of 4: invalid
      {"%%2B%2F8%3D", "\xFB\xFF"},               // a "%" that is not an escape is copied
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlDecodeBase64(c.text.data(), c.text.size()), c.bytes) << c.text;
  }
  // A lower-case escape is not a "+": "%2b" stays three bytes, of which "2" and "b"
  // are Base64 characters, so the bytes differ from the "%2B" form.
  EXPECT_NE(UrlDecodeBase64("%2b%2F8%3D", 10), "\xFB\xFF");
  EXPECT_EQ(UrlDecode("%2b%2B", 6), "%2b+");
  EXPECT_EQ(UrlDecodeBase64(nullptr, 5), "");
}

TEST(Payload, EncryptDecryptRoundTrip) {
  std::mt19937 rng(99);
  for (size_t n : {0u, 1u, 2u, 3u, 37u, 38u, 255u, 256u, 1000u}) {
    std::string plain = RandomBytes(rng, n);
    for (char& c : plain) c = c ? c : 'z';  // the plain text is a C string
    std::string sent = EncryptPayload(plain);
    EXPECT_EQ(sent.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
              std::string::npos);
    EXPECT_EQ(DecryptPayload(sent), plain) << n;
  }
  // A fresh key schedule per message: the same text twice gives the same cipher text.
  EXPECT_EQ(EncryptPayload("Cmd=3&Key=1"), EncryptPayload("Cmd=3&Key=1"));
  // The plain text ends at its first NUL byte.
  EXPECT_EQ(DecryptPayload(EncryptPayload(std::string("head\0tail", 9))), "head");
  EXPECT_EQ(DecryptPayload(""), "");
  EXPECT_EQ(DecryptPayload("YWJj%3D"), "");  // invalid Base64
}

// Random and truncated inputs placed right before an unreadable page: any read past
// the given length faults.
TEST(Decoders, NeverReadPastTheirInput) {
  br_test::GuardedBuffer guard;
  ASSERT_TRUE(guard.ok());
  std::mt19937 rng(2024);
  const char alphabet[] = "AZaz09+/=% \0%2B%3D%2FQ";
  std::string valid = UrlEncodeBase64(RandomBytes(rng, 300).data(), 300);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    if (round < 1000) {
      input = RandomBytes(rng, rng() % 64);
    } else if (round < 2000) {
      size_t n = rng() % 64;
      for (size_t i = 0; i < n; ++i) input.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    } else {
      input = valid.substr(0, rng() % (valid.size() + 1));
    }
    const char* p = guard.Place(input);
    std::string bytes = UrlDecodeBase64(p, input.size());
    ASSERT_LE(bytes.size(), input.size() * 3 / 4 + 1);
    std::string url = UrlDecode(p, input.size());
    ASSERT_LE(url.size(), input.size());
    std::string b64;
    Base64Decode(p, input.size(), &b64);
    ASSERT_LE(b64.size(), input.size() * 3 / 4 + 1);
    DecryptPayload(input);
  }
  // An escape cut after its "%" or its first digit, right at the end.
  struct Tail {
    const char* text;
    const char* urlDecoded;
  } tails[] = {{"%", "%"}, {"%4", "%4"}, {"YQ%3", "YQ%3"}, {"YQ%3D%", "YQ=%"}, {"%41", "A"}};
  for (const Tail& t : tails) {
    const char* p = guard.Place(t.text);
    UrlDecodeBase64(p, strlen(t.text));
    EXPECT_EQ(UrlDecode(p, strlen(t.text)), t.urlDecoded);
  }
}

}  // namespace

#include "encoding/text_convert.h"
#include "support/own_log.h"
#include "logging/log.h"

namespace {

// The payload log lines convert only the head of a long text; the records read the
// same as those of the whole text converted.
TEST(Payload, LogLinesOfLongPayloadsReadAsOfTheWholeText) {
  std::mt19937 rng(11);
  std::string plain(1 << 20, '\0');
  for (char& c : plain) c = static_cast<char>(0x20 + rng() % 0x5F);
  size_t before = br_test::OwnLogMessages().size();
  const std::string sent = EncryptPayload(plain);
  ASSERT_EQ(DecryptPayload(sent), plain);
  Log(BR_LOG_MODULE, L"encrypted text=%s", AnsiToWide(sent).c_str());
  Log(BR_LOG_MODULE, L"decrypted text=%s", AnsiToWide(plain).c_str());
  std::vector<std::wstring> lines = br_test::LogMessagesSince(before);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_GT(lines[0].size(), 30000u);
  EXPECT_EQ(lines[0], lines[2]);
  EXPECT_EQ(lines[1], lines[3]);
}

}  // namespace
