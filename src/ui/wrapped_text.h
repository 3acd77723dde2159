// A text broken into lines of a given pixel width, measured once and then drawn as
// often as the window needs it, so a paint costs one DrawTextW per line whatever the
// text's length.
//
// Lines break after a run of spaces (the last one that fits), and next to any CJK
// character, where a break needs no space; a word wider than the whole line is broken
// inside, and a character wider than the line gets a line of its own. Surrogate pairs
// are never split.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

// One line: `count` characters of the text from `start` (trailing spaces left out).
struct TextLine {
  size_t start = 0;
  size_t count = 0;
  bool operator==(const TextLine& other) const {
    return start == other.start && count == other.count;
  }
};

// Lines of `text` no wider than `width`, where extents[i] is the width of the first
// i + 1 characters as one line (what GetTextExtentExPointW answers). Characters past
// the end of `extents` are not placed. Pure.
std::vector<TextLine> BreakTextLines(const std::wstring& text, const std::vector<int>& extents,
                                     int width);

// Measures `text` once with the DC's current font and breaks it to `width` pixels.
// Empty (with one log line) when the text cannot be measured.
std::vector<TextLine> MeasureTextLines(HDC dc, const std::wstring& text, int width);

// Draws `lines` of `text` with the DC's font, one line every `lineHeight` pixels from
// rect.top, each in (left, y, right, max(bottom, y + 12)). Answers the line count.
int DrawTextLines(HDC dc, const std::wstring& text, const std::vector<TextLine>& lines,
                  const RECT& rect, int lineHeight);
