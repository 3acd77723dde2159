#include "ui/wrapped_text.h"

#include <algorithm>

#include "logging/log.h"

namespace {

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t'; }

bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Scripts written without spaces between words: a line may end before or after any
// of their characters (ideographs, kana, Hangul, CJK and full-width punctuation).
bool IsCjk(wchar_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// A line may end before text[pos] (0 < pos < size).
bool CanBreakBefore(const std::wstring& text, size_t pos) {
  const wchar_t before = text[pos - 1], at = text[pos];
  if (IsLowSurrogate(at)) return false;
  return IsSpace(at) || IsSpace(before) || IsCjk(at) || IsCjk(before);
}

// End of the line that starts at `start` when the characters up to `fits` (exclusive)
// fit and the one at `fits` does not.
size_t LineEnd(const std::wstring& text, size_t start, size_t fits) {
  if (fits == start) {
    // Not even one character fits: it goes alone, or the text would never shrink.
    size_t end = start + 1;
    if (end < text.size() && IsLowSurrogate(text[end])) ++end;
    return end;
  }
  for (size_t pos = fits; pos > start; --pos)
    if (CanBreakBefore(text, pos)) return pos;
  // One word wider than the line: break inside it, between two whole characters.
  if (IsLowSurrogate(text[fits]) && fits - 1 > start) return fits - 1;
  return fits;
}

}  // namespace

std::vector<TextLine> BreakTextLines(const std::wstring& text, const std::vector<int>& extents,
                                     int width) {
  std::vector<TextLine> lines;
  const size_t size = std::min(text.size(), extents.size());
  size_t start = 0;
  while (start < size && IsSpace(text[start])) ++start;
  while (start < size) {
    const int base = start ? extents[start - 1] : 0;
    size_t fits = start;
    while (fits < size && extents[fits] - base <= width) ++fits;
    const size_t end = fits == size ? size : LineEnd(text, start, fits);
    size_t last = end;
    while (last > start && IsSpace(text[last - 1])) --last;
    lines.push_back({start, last - start});
    start = end;
    while (start < size && IsSpace(text[start])) ++start;
  }
  return lines;
}

std::vector<TextLine> MeasureTextLines(HDC dc, const std::wstring& text, int width) {
  if (text.empty()) return {};
  std::vector<int> extents(text.size());
  SIZE total = {};
  if (!GetTextExtentExPointW(dc, text.c_str(), static_cast<int>(text.size()), 0, nullptr,
                             extents.data(), &total)) {
    Log(BR_LOG_MODULE, L"GetTextExtentExPointW failed, err=%lu", GetLastError());
    return {};
  }
  return BreakTextLines(text, extents, width);
}

int DrawTextLines(HDC dc, const std::wstring& text, const std::vector<TextLine>& lines,
                  const RECT& rect, int lineHeight) {
  int y = rect.top;
  for (const TextLine& line : lines) {
    if (line.start + line.count > text.size()) break;
    RECT box = {rect.left, y, rect.right, std::max<LONG>(rect.bottom, y + 12)};
    if (line.count)
      DrawTextW(dc, text.c_str() + line.start, static_cast<int>(line.count), &box,
                DT_SINGLELINE | DT_NOPREFIX);
    y += lineHeight;
  }
  return static_cast<int>(lines.size());
}
