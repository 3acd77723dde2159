// The piecewise payload encoding against the whole-text one: the same bytes whatever
// the sizes of the pieces, and a sink that refuses stops it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "encoding/payload_codec.h"
#include "encoding/payload_stream.h"

namespace {

std::string Encoded(const std::string& plain, const std::vector<size_t>& pieces) {
  std::string out;
  PayloadStreamEncoder encoder([&out](const char* data, size_t length) {
    out.append(data, length);
    return true;
  });
  size_t at = 0;
  for (size_t i = 0; at < plain.size(); ++i) {
    size_t take = std::min(pieces[i % pieces.size()], plain.size() - at);
    EXPECT_TRUE(encoder.Write(plain.data() + at, take));
    at += take;
  }
  EXPECT_TRUE(encoder.Finish());
  EXPECT_EQ(encoder.Emitted(), out.size());
  return out;
}

TEST(PayloadStreamEncoder, SameBytesAsTheWholeTextForAnyPieces) {
  std::mt19937 random(18);
  std::string big(300000, '\0');
  for (char& c : big) c = static_cast<char>(random());
  const struct {
    std::string plain;
    std::vector<size_t> pieces;
  } cases[] = {
      {"", {1}},
      {"a", {1}},
      {"ab", {1}},
      {"abc", {2}},
      {"abcd", {3}},
      {"Cmd=3&AppName=x", {1, 2, 5}},
      {big, {1, 4, 7, 65536, 100001}},
      {big, {300000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoded(c.plain, c.pieces), EncryptPayload(c.plain)) << c.plain.size() << " bytes";
  }
}

TEST(PayloadStreamEncoder, RefusingSinkStopsIt) {
  int calls = 0;
  PayloadStreamEncoder encoder([&calls](const char*, size_t) { return ++calls < 2; });
  std::string plain(200000, 'x');
  EXPECT_FALSE(encoder.Write(plain));
  EXPECT_FALSE(encoder.Write("more"));
  EXPECT_FALSE(encoder.Finish());
  EXPECT_EQ(calls, 2);
}

TEST(ForEachUrlBase64Piece, PiecesJoinToTheWholeEncoding) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  for (size_t piece : {1u, 3u, 4u, 100u, 999u, 5000u}) {
    std::string joined;
    EXPECT_TRUE(ForEachUrlBase64Piece(bytes.data(), bytes.size(), piece, [&joined](const std::string& p) {
      joined += p;
      return true;
    }));
    EXPECT_EQ(joined, UrlEncodeBase64(bytes.data(), bytes.size())) << piece;
  }
}

}  // namespace
