// Keeps a log file from growing without end: at most three generations, the file,
// ".1" and ".2".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace br {

// The files of a log, oldest first: path.2, path.1, path (some may be missing).
std::vector<std::wstring> LogFileGenerations(const std::wstring& path);

// Files larger than this are rotated when a writer starts.
constexpr uint64_t kLogRotateSize = 0x500000;

// When `path` exists and is larger than kLogRotateSize: drops path.2, moves path.1 to
// path.2 and path to path.1. A step that fails leaves the files it would have
// replaced as they are (the current file is never deleted unless it was moved).
// Returns true when the file was moved to ".1".
bool RotateLogFile(const std::wstring& path);

}  // namespace br
