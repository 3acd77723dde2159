/*
 * Reads log options from the process's command line into LogSettings. ProcessArguments splits the
 * line and drops the program name; ApplyLogOptions then matches each argument against three forms,
 * so a later threshold or count replaces an earlier one.
 */
#include "logging/log_options.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "base/scoped_handle.h"

namespace br {

namespace {

bool StartsWith(const std::wstring& s, const wchar_t* prefix) {
  return s.compare(0, wcslen(prefix), prefix) == 0;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

uint32_t ParseLogBufCount(const wchar_t* text) {
  if (!text) return 0;
  while (*text && iswspace(*text)) ++text;
  if (*text == L'+') ++text;
  unsigned base = 10;
  // A digit after the "x" is required: "0xZ" stays decimal and reads as 0.
  if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X') && HexDigit(text[2]) >= 0) {
    base = 16;
    text += 2;
  }
  uint64_t value = 0;
  for (; *text; ++text) {
    int d = HexDigit(*text);
    // HexDigit also accepts a to f, which end a decimal number here: "12a" gives 12.
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    value = value * base + static_cast<unsigned>(d);
    // Clamping in each round keeps the next multiplication within 64 bits, however many digits
    // follow.
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(value);
}

void ApplyLogOptions(const std::vector<std::wstring>& args, LogSettings* settings) {
  static const wchar_t kLevel[] = L"/loglevel:";
  static const wchar_t kBuf[] = L"/logbuf:";
  for (const std::wstring& arg : args) {
    if (arg.size() == 2 && arg[0] == L'/' && arg[1] >= L'0' && arg[1] <= L'9') {
      settings->levelThreshold = arg[1] - L'0';
    } else if (StartsWith(arg, kLevel)) {
      settings->levelThreshold = _wtoi(arg.c_str() + wcslen(kLevel));
    } else if (StartsWith(arg, kBuf)) {
      settings->flushCount = ParseLogBufCount(arg.c_str() + wcslen(kBuf));
      // A count of 0 or 1, which text without digits also gives, turns queueing off.
      if (settings->flushCount <= 1) settings->buffering = false;
    }
  }
}

std::vector<std::wstring> ProcessArguments() {
  std::vector<std::wstring> args;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return args;
  // CommandLineToArgvW returns one block to be released with LocalFree; the owner covers an
  // exception from emplace_back too.
  ScopedLocalMemory owner(reinterpret_cast<HLOCAL>(argv));
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace br
