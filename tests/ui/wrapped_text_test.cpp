/*
 * Checks how text is split into lines, first with made-up widths and then with real font widths.
 * Two tests give BreakTextLines running widths of one pixel per UTF-16 unit, so the expected lines
 * can be counted by hand. The last test runs MeasureTextLines on a memory device context and
 * measures the resulting lines again through GDI. The results are start and count ranges into the
 * source string, which LineTexts turns into text for comparison.
 */
#include "ui/wrapped_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// substr throws if a line starts past the end of the text, but silently shortens a count that runs
// past it.
std::vector<std::wstring> LineTexts(const std::wstring& text, const std::vector<TextLine>& lines) {
  std::vector<std::wstring> out;
  for (const TextLine& line : lines) out.push_back(text.substr(line.start, line.count));
  return out;
}

// Every character one pixel wide, so the width is a character count.
std::vector<int> UnitExtents(size_t count) {
  // Entries are running totals, not single widths: a count of 3 gives 1, 2, 3.
  std::vector<int> extents;
  for (size_t i = 1; i <= count; ++i) extents.push_back(static_cast<int>(i));
  return extents;
}

TEST(BreakTextLines, SpacesCjkLongWordsAndSurrogates) {
  // Both units have their own extent. In "ab" + pair + "cd" at width 3, the first half ends at 3
  // and would fit, the second ends at 4, so the line must stop after "ab".
  const std::wstring pair = L"\xD840\xDC00";  // U+20000, one character in two units
  struct Case {
    const char* name;
    std::wstring text;
    int width;
    std::vector<std::wstring> lines;
  } cases[] = {
      {"empty", L"", 10, {}},
      {"fits", L"Please upgrade", 14, {L"Please upgrade"}},
      {"last space that fits", L"This problem has been fixed", 10,
       {L"This", L"problem", L"has been", L"fixed"}},
      {"the space is the first character that does not fit", L"abcd efg", 4, {L"abcd", L"efg"}},
      {"runs of spaces vanish at a break", L"aaa    bbb", 4, {L"aaa", L"bbb"}},
      {"leading blanks", L"  \taaa", 5, {L"aaa"}},
      {"word longer than a line breaks inside", L"abcdefghijkl xy", 5,
       {L"abcde", L"fghij", L"kl xy"}},
      {"CJK breaks at any character", L"检测到当前问题已经", 4, {L"检测到当", L"前问题已", L"经"}},
      {"CJK beside Latin is a break", L"Nuvo遇到错误", 5, {L"Nuvo遇", L"到错误"}},
      {"CJK punctuation too", L"修复，建议", 2, {L"修复", L"，建", L"议"}},
      {"no room at all: one character a line", L"WWW", 0, {L"W", L"W", L"W"}},
      {"a pair is not split inside a word", L"ab" + pair + L"cd", 3, {L"ab", pair + L"c", L"d"}},
      {"a pair wider than the line stays whole", pair + L"x", 0, {pair, L"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LineTexts(c.text, BreakTextLines(c.text, UnitExtents(c.text.size()), c.width)),
              c.lines);
  }
}

TEST(BreakTextLines, OnlyMeasuredCharactersArePlaced) {
  const std::wstring text = L"abc def ghi";
  EXPECT_EQ(LineTexts(text, BreakTextLines(text, UnitExtents(5), 100)),
            std::vector<std::wstring>{L"abc d"});
}

// Real glyph widths of the system font: the English text breaks only at its spaces,
// every line fits, and a line exactly as wide as the rectangle counts as fitting.
TEST(MeasureTextLines, RealFontBreaksAtWordsWithinTheWidth) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_TRUE(dc);
  const std::wstring text = L"This problem has been fixed in the latest version of Nuvo.";
  SIZE size = {};
  ASSERT_TRUE(GetTextExtentPoint32W(dc, L"This problem has", 16, &size));
  const std::vector<TextLine> lines = MeasureTextLines(dc, text, size.cx);
  // Stops the test here if there are too few lines, since index 0 is read next.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(LineTexts(text, lines)[0], L"This problem has");
  std::wstring joined;
  for (const TextLine& line : lines) {
    const size_t end = line.start + line.count;
    EXPECT_TRUE(end == text.size() || text[end] == L' ') << line.start;
    SIZE w = {};
    GetTextExtentPoint32W(dc, text.c_str() + line.start, static_cast<int>(line.count), &w);
    EXPECT_LE(w.cx, size.cx) << line.start;
    joined += (joined.empty() ? L"" : L" ") + text.substr(line.start, line.count);
  }
  // The text has single spaces between words, so rejoining with one space shows any lost or
  // repeated character.
  EXPECT_EQ(joined, text);
  DeleteDC(dc);
}

}  // namespace
