// The head of a long text converted for a log line reads, as far as a record holds,
// like the whole text converted: ASCII, three- and four-byte characters, broken bytes.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "encoding/text_convert.h"
#include "logging/log_text.h"
#include "protocol/log_head.h"

namespace {

TEST(Utf8LogHead, ReadsLikeTheWholeTextAsFarAsARecordHolds) {
  const size_t n = br::kMaxLogMessageUnits;
  struct Case {
    const char* name;
    std::string unit;
  } const cases[] = {
      {"ascii", "a"},
      {"three-byte", "\xE4\xB8\xAD"},
      {"four-byte", "\xF0\x9F\x98\x80"},
      {"broken bytes", "\xE4\xB8"},
      {"mixed", "a\xE4\xB8\xAD\xF0\x9F\x98\x80\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    while (text.size() < 5 * n) text += c.unit;
    std::wstring head = Utf8LogHead(text);
    ASSERT_GE(head.size(), n);
    EXPECT_EQ(head.substr(0, n), Utf8ToWide(text).substr(0, n));
    std::string shortText = text.substr(0, 1000);
    EXPECT_EQ(Utf8LogHead(shortText), Utf8ToWide(shortText));
  }
  EXPECT_EQ(Utf8LogHead(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(Utf8LogHead(static_cast<const char*>(nullptr)), L"");
}

}  // namespace
