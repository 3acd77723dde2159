#include "logging/log_text.h"

#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace br {

std::wstring FormatLogText(const wchar_t* format, va_list args) {
  for (size_t capacity = 256;; capacity *= 4) {
    if (capacity > kMaxLogMessageUnits) capacity = kMaxLogMessageUnits;
    std::wstring buffer(capacity + 1, L'\0');
    va_list copy;
    va_copy(copy, args);
    // msvcrt answers -1 when the output does not fit (and then leaves no terminator).
    int n = _vsnwprintf(&buffer[0], capacity, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < capacity) {
      buffer.resize(n);
      return buffer;
    }
    if (capacity == kMaxLogMessageUnits) {
      buffer.resize(wcsnlen(buffer.c_str(), capacity));
      return buffer;
    }
  }
}

std::wstring TrimLogText(const std::wstring& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && iswspace(text[begin])) ++begin;
  while (end > begin && iswspace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace br
