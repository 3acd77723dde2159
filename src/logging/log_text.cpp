#include "logging/log_text.h"

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <memory>

namespace br {

std::wstring FormatLogText(const wchar_t* format, va_list args) {
  // One pass into a buffer as large as a record's message: formatting reads every
  // argument in full, so trying ever larger buffers would read a long text many times.
  // The buffer is per thread and made once, so a short line costs no large allocation.
  thread_local std::unique_ptr<wchar_t[]> buffer;
  if (!buffer) buffer.reset(new wchar_t[kMaxLogMessageUnits + 1]);
  va_list copy;
  va_copy(copy, args);
  // msvcrt answers -1 when the output does not fit (and then leaves no terminator).
  int n = _vsnwprintf(buffer.get(), kMaxLogMessageUnits, format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<size_t>(n) < kMaxLogMessageUnits)
    return std::wstring(buffer.get(), n);
  return std::wstring(buffer.get(), wcsnlen(buffer.get(), kMaxLogMessageUnits));
}

std::wstring TrimLogText(const std::wstring& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && iswspace(text[begin])) ++begin;
  while (end > begin && iswspace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace br
