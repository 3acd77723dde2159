#include "encoding/key_value.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(ParseKeyValueA, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* key;   // value1 afterwards ("-" = untouched)
    const char* data;  // value2 afterwards
  } cases[] = {
      {"key=1&data=X", true, "1", "X"},
      {"data=X&key=1", true, "1", "X"},           // either order
      {"KEY=1&Data=X", true, "1", "X"},           // names ignore case
      {"key=1&data=a=b==", true, "1", "a=b=="},   // value keeps what follows the first "="
      {"key=&data=", true, "", ""},
      {"key=1", false, "1", "-"},                 // a single pair
      {"key=1&data=X&more=2", false, "1", "X"},   // three pairs
      {"key=1&data=X&", false, "1", "X"},         // an empty third pair still counts
      {"", false, "-", "-"},
      {"key=1&data", true, "1", "-"},             // second pair without "=": reached, untouched
      {"key=1&other=2", true, "1", "-"},          // second pair with another name
      {"junk&data=X", false, "-", "-"},           // first pair without "=" stops at once
      {"keyx=1&data=X", false, "-", "-"},         // unknown first name stops at once
      {"key=1&key=2", true, "2", "-"},
  };
  for (const Case& c : cases) {
    std::string key = "-", data = "-";
    EXPECT_EQ(ParseKeyValueA("key", "data", &key, &data, c.text), c.ok) << c.text;
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(data, c.data) << c.text;
  }
}

TEST(ParseKeyValueA, NulBytesAreOrdinaryBytes) {
  std::string key, data;
  EXPECT_TRUE(ParseKeyValueA("key", "data", &key, &data, std::string("key=a\0b&data=c", 14)));
  EXPECT_EQ(key, std::string("a\0b", 3));
  EXPECT_EQ(data, "c");
  // A name with a NUL inside is not the name before it.
  EXPECT_FALSE(ParseKeyValueA("key", "data", &key, &data, std::string("ke\0y=1&data=2", 13)));
}

TEST(ParseKeyValueA, RandomTextNeverEscapesTheInput) {
  std::mt19937 rng(5);
  const char alphabet[] = "keyKEYdata=&=&\0\x81\xFF";
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    std::string key = "-", data = "-";
    ParseKeyValueA("key", "data", &key, &data, text);
    // Whatever was assigned is a piece of the input.
    if (key != "-") {
      ASSERT_NE(text.find(key), std::string::npos) << round;
    }
    if (data != "-") {
      ASSERT_NE(text.find(data), std::string::npos) << round;
    }
  }
}

TEST(EqualsIgnoreCaseA, FoldsAsciiOnly) {
  EXPECT_TRUE(EqualsIgnoreCaseA("Data", "dATA"));
  EXPECT_FALSE(EqualsIgnoreCaseA("data", "dat"));
  EXPECT_FALSE(EqualsIgnoreCaseA("a[", "A{"));  // '[' and '{' are not a case pair
  EXPECT_TRUE(EqualsIgnoreCaseA("", ""));
}

TEST(EqualsIgnoreCaseA, TrailByteOfDoubleByteCharacterIsNotFolded) {
  if (!IsDBCSLeadByte(0x81)) {
    GTEST_SKIP() << "the system code page " << GetACP() << " has no double-byte characters";
  }
  // 0x81 0x41 and 0x81 0x61 are two different double-byte characters.
  EXPECT_FALSE(EqualsIgnoreCaseA("\x81" "A", "\x81" "a"));
  EXPECT_TRUE(EqualsIgnoreCaseA("\x81" "A" "B", "\x81" "A" "b"));
  // A lead byte as the last byte is compared as a plain byte, not read past.
  EXPECT_TRUE(EqualsIgnoreCaseA("x\x81", "X\x81"));
}

}  // namespace
