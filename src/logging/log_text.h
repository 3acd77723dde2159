// Text helpers of the log call: formatting with the system C library and trimming.
#pragma once

#include <cstdarg>
#include <string>

namespace br {

// No record holds more message text than this; longer output is cut here already.
constexpr size_t kMaxLogMessageUnits = 32768;

// Formats with msvcrt's _vsnwprintf, where "%s" takes a UTF-16 text and "%S" an
// 8-bit one. Output beyond kMaxLogMessageUnits is cut. `args` is left untouched
// (copied for the pass). May throw std::bad_alloc.
std::wstring FormatLogText(const wchar_t* format, va_list args);

// `text` without the characters iswspace accepts at either end.
std::wstring TrimLogText(const std::wstring& text);

}  // namespace br
