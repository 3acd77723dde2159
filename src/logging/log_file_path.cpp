/*
 * Builds the path of a program's log file and creates the folders on the way. DefaultLogFilePath
 * asks for the running executable's path, LogFilePathForExe finds the application-data folder, and
 * BuildLogFilePath joins that folder with the name LogFileNameForExe derives.
 */
#include "logging/log_file_path.h"

#include <windows.h>
#include <shlobj.h>

namespace br {

namespace {

// Appends only what still fits: on a path of 255 units, an 8-unit part adds its first 4.
void AppendLimited(std::wstring* path, const std::wstring& part) {
  if (path->size() >= kMaxLogPathUnits) return;
  path->append(part, 0, kMaxLogPathUnits - path->size());
}

void EnsureDirectory(const std::wstring& dir) { CreateDirectoryW(dir.c_str(), nullptr); }

}  // namespace

std::wstring LogFileNameForExe(const std::wstring& exePath) {
  size_t slash = exePath.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? exePath : exePath.substr(slash + 1);
  // Searched after the folder part is gone, so a dot in a folder name cannot count; "tool.v2.exe"
  // gives "tool.v2.zlg".
  size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  if (name.empty()) name = L"log";
  return name + L".zlg";
}

std::wstring BuildLogFilePath(const std::wstring& baseDir, const std::wstring& fileName) {
  std::wstring path;
  AppendLimited(&path, baseDir);
  if (path.empty() || (path.back() != L'\\')) AppendLimited(&path, L"\\");
  AppendLimited(&path, L"Velmora\\");
  // CreateDirectoryW makes one level only, so the outer folder has to come before "Logs".
  EnsureDirectory(path);
  AppendLimited(&path, L"Logs\\");
  EnsureDirectory(path);
  AppendLimited(&path, fileName);
  return path;
}

std::wstring LogFilePathForExe(const std::wstring& exePath) {
  wchar_t appData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                              SHGFP_TYPE_CURRENT, appData)))
    return std::wstring();
  return BuildLogFilePath(appData, LogFileNameForExe(exePath));
}

std::wstring DefaultLogFilePath() {
  // A long module path must not be cut to a wrong name: ask with a large buffer.
  std::wstring exe(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, &exe[0], static_cast<DWORD>(exe.size()));
  // The call returns 0 on failure and the buffer size on truncation; both leave an empty path,
  // which yields "log.zlg".
  exe.resize(n < exe.size() ? n : 0);
  return LogFilePathForExe(exe);
}

}  // namespace br
