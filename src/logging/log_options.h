// The log options a program takes on its own command line ("/<digit>",
// "/loglevel:<n>", "/logbuf:<n>"), read into the writer's settings. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace br {

struct LogSettings {
  int levelThreshold = 2;     // lines with a level above it are dropped; negative: all
  uint32_t flushCount = 1000;  // queued records that make a flush due
  bool buffering = true;       // off: every record is written at once
};

// Applies the options among `args` (the arguments after the program name) to
// `*settings`, in order; other arguments are ignored.
void ApplyLogOptions(const std::vector<std::wstring>& args, LogSettings* settings);

// Reads a "/logbuf:" number: leading blanks and a "+" allowed, hexadecimal after "0x",
// else decimal; stops at the first other character; no digits give 0; saturates at
// 0xFFFFFFFF.
uint32_t ParseLogBufCount(const wchar_t* text);

// The arguments after the program name of this process's command line.
std::vector<std::wstring> ProcessArguments();

}  // namespace br
