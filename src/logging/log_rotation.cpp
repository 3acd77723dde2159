#include "logging/log_rotation.h"

#include <windows.h>

namespace br {

namespace {

bool FileSize(const std::wstring& path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

// Another process may still have the old generation open for a moment.
void DeleteWithRetries(const std::wstring& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return;
    if (attempt < 2) Sleep(40);
  }
}

}  // namespace

std::vector<std::wstring> LogFileGenerations(const std::wstring& path) {
  return {path + L".2", path + L".1", path};
}

bool RotateLogFile(const std::wstring& path) {
  uint64_t size = 0;
  if (!FileSize(path, &size) || size <= kLogRotateSize) return false;
  const std::vector<std::wstring> files = LogFileGenerations(path);
  const std::wstring& second = files[0];
  const std::wstring& first = files[1];
  DeleteWithRetries(second);
  MoveFileW(first.c_str(), second.c_str());
  // Without MOVEFILE_REPLACE_EXISTING: when ".1" could not make room, the current file
  // stays where it is rather than being lost.
  return MoveFileW(path.c_str(), first.c_str()) != FALSE;
}

}  // namespace br
