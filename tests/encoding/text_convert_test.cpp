#include "encoding/text_convert.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/test_util.h"

#include <random>
#include <string>
#include <vector>

namespace {

std::string SystemUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr,
                      nullptr);
  return out;
}

// Random valid UTF-16 over every encoded length: ASCII, 2-byte, 3-byte (outside the
// surrogate block) and supplementary characters as proper pairs.
std::wstring RandomValidText(std::mt19937& rng, size_t count) {
  std::wstring s;
  for (size_t i = 0; i < count; ++i) {
    switch (rng() % 4) {
      case 0: s.push_back(static_cast<wchar_t>(1 + rng() % 0x7F)); break;
      case 1: s.push_back(static_cast<wchar_t>(0x80 + rng() % (0x800 - 0x80))); break;
      case 2: {
        unsigned v = 0x800 + rng() % (0x10000 - 0x800 - 0x800);
        if (v >= 0xD800) v += 0x800;  // skip the surrogate block
        s.push_back(static_cast<wchar_t>(v));
        break;
      }
      default: {
        unsigned cp = 0x10000 + rng() % 0x100000;
        s.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
        s.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      }
    }
  }
  return s;
}

TEST(WideToUtf8, MatchesSystemEncoderOnValidText) {
  const wchar_t* fixed[] = {L"", L"abc", L"\u00e9t\u00e9", L"\u5d29\u6e83\u62a5\u544a",
                            L"\U0001F600 smile", L"\u007f\u0080\u07ff\u0800\uffff"};
  for (const wchar_t* t : fixed) EXPECT_EQ(WideToUtf8(t), SystemUtf8(t));
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::wstring text = RandomValidText(rng, rng() % 64);
    ASSERT_EQ(WideToUtf8(text), SystemUtf8(text)) << "round " << round;
  }
}

TEST(WideToUtf8, UnpairedSurrogatesGetTheirOwnThreeBytes) {
  struct Case {
    std::wstring text;
    std::string utf8;
  } cases[] = {
      {std::wstring(L"a") + wchar_t(0xD800) + L"b", "a\xED\xA0\x80" "b"},
      {std::wstring(1, wchar_t(0xDFFF)), "\xED\xBF\xBF"},
      {std::wstring(L"x") + wchar_t(0xDBFF), "x\xED\xAF\xBF"},  // high at the very end
      // low before high is not a pair: two separate 3-byte forms
      {std::wstring() + wchar_t(0xDC00) + wchar_t(0xD800), "\xED\xB0\x80\xED\xA0\x80"},
      // two highs then a low: the first is alone, the second pairs with the low
      {std::wstring() + wchar_t(0xD800) + wchar_t(0xD83D) + wchar_t(0xDE00),
       "\xED\xA0\x80\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(WideToUtf8(c.text), c.utf8);
}

TEST(WideToUtf8, ByteLimitCutsOnCharacterBoundary) {
  const std::wstring pair = L"\U0001F600";  // 4 bytes
  struct Case {
    std::wstring text;
    size_t limit;
    std::string utf8;
  } cases[] = {
      {L"abc", 3, "abc"},
      {L"abc", 2, "ab"},
      {L"abc", 0, ""},
      {L"a\u00e9", 2, "a"},                  // é needs 2 bytes, only 1 left
      {L"a\u00e9b", 2, "a"},                 // the cut ends the text: b does not slip in
      {L"\u5d29\u6e83", 5, "\xE5\xB4\xA9"},  // 3 + 3 > 5
      {L"ab" + pair, 5, "ab"},               // the pair is left out whole
      {L"ab" + pair, 6, "ab\xF0\x9F\x98\x80"},
      {L"a" + pair + L"b", 4, "a"},
  };
  for (const Case& c : cases) {
    std::string got = WideToUtf8(c.text, c.limit);
    EXPECT_EQ(got, c.utf8) << "limit " << c.limit;
    EXPECT_LE(got.size(), c.limit);
  }
  EXPECT_EQ(WideToUtf8(static_cast<const wchar_t*>(nullptr)), "");
}

TEST(Utf8ToWide, ConvertsAndAcceptsNull) {
  EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(Utf8ToWide(""), L"");
  EXPECT_EQ(Utf8ToWide("\xE5\xB4\xA9 \xF0\x9F\x98\x80"), L"\u5d29 \U0001F600");
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::wstring text = RandomValidText(rng, 1 + rng() % 40);
    ASSERT_EQ(Utf8ToWide(WideToUtf8(text)), text);
  }
  // The std::string form stops at an embedded NUL like the pointer form.
  EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), L"ab");
}

TEST(AnsiToWide, AsciiPrefixThenSystemCodePage) {
  EXPECT_EQ(AnsiToWide(static_cast<const char*>(nullptr)), L"");
  EXPECT_EQ(AnsiToWide("plain text"), L"plain text");
  // Whatever the system code page is, the result must equal the system's own
  // conversion of the whole text (the prefix copy is only a short cut).
  const char* mixed = "key=\xC4\xE3\xBA\xC3 and \xE9\x80 end";
  wchar_t expected[64] = {};
  int n = MultiByteToWideChar(CP_ACP, 0, mixed, -1, expected, 64);
  ASSERT_GT(n, 0);
  EXPECT_EQ(AnsiToWide(mixed), std::wstring(expected));
  EXPECT_EQ(AnsiToWide(std::string(mixed)), std::wstring(expected));
}

TEST(AnsiToWide, LossyFallbackSkipsTrailBytesWithinTheInput) {
  struct Case {
    std::string bytes;
    std::wstring wide;
  } cases[] = {
      {"abc", L"abc"},
      {"a\xC4\xE3z", L"a?z"},
      {"\xC4", L"?"},          // lead byte last: nothing after it is read
      {"\xC4" "a" "b", L"?b"},  // the byte after a high byte is taken as its trail
      {"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiBytesToWideLossy(c.bytes.data(), c.bytes.size()), c.wide);
  }
}

TEST(SplitString, Table) {
  struct Case {
    std::wstring text, separator;
    std::vector<std::wstring> parts;
  } cases[] = {
      {L"a;;b", L";", {L"a", L"", L"b"}},
      {L"abc", L";", {L"abc"}},
      {L"", L";", {}},
      {L"a;", L";", {L"a", L""}},
      {L";a", L";", {L"", L"a"}},
      {L"x<>y<>z", L"<>", {L"x", L"y", L"z"}},
      {L"abc", L"", {L"abc"}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> list = {L"stale"};
    SplitString(c.text, c.separator, &list);
    EXPECT_EQ(list, c.parts) << "text [" << br_test::Narrow(c.text) << "]";
  }
}

TEST(BytesToHex, UpperCaseHighNibbleFirst) {
  const unsigned char bytes[16] = {0x00, 0x01, 0x0A, 0xF0, 0xFF, 0x12, 0x34, 0x56,
                                   0x78, 0x9A, 0xBC, 0xDE, 0xEF, 0x10, 0x20, 0x7F};
  EXPECT_EQ(BytesToHex(bytes), L"00010AF0FF123456789ABCDEEF10207F");
}

TEST(BoundedConcatenation, KeepsResultBelowCapacity) {
  wchar_t buf[8] = L"abc";
  EXPECT_EQ(AppendBounded(buf, L"de", 8), 2u);
  EXPECT_STREQ(buf, L"abcde");
  EXPECT_EQ(AppendBounded(buf, L"fghij", 8), 2u);  // 7 characters + terminator
  EXPECT_STREQ(buf, L"abcdefg");
  EXPECT_EQ(AppendBounded(buf, L"x", 8), 0u);

  // A buffer with no terminator inside its capacity is not touched (nor read past).
  wchar_t full[4] = {L'w', L'x', L'y', L'z'};
  EXPECT_EQ(AppendBounded(full, L"q", 4), 0u);
  EXPECT_EQ(full[3], L'z');
  EXPECT_EQ(AppendBounded(buf, nullptr, 8), 0u);

  wchar_t path[kPathBufferChars];
  std::wstring longText(400, L'p');
  EXPECT_EQ(AssignBounded(path, longText.c_str()), kPathBufferChars - 1);
  EXPECT_EQ(std::wstring(path), std::wstring(kPathBufferChars - 1, L'p'));
  EXPECT_EQ(AssignBounded(path, L"C:\\x"), 4u);
  EXPECT_STREQ(path, L"C:\\x");
}

}  // namespace
