/*
 * Finds the updater near the reporter's executable, starts it and blocks until it ends.
 * LocateUpdater only proposes a path; a missing program shows up as a failed start in
 * LaunchUpdater.
 */
#include "protocol/follow_up_updater.h"

#include <windows.h>

#include <vector>

#include "base/scoped_handle.h"
#include "core/base_dir.h"
#include "logging/log.h"
#include "protocol/program_launch.h"

namespace {

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring CutAtLastBackslash(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

std::wstring LocateUpdaterFrom(const std::wstring& exePath) {
  // For "C:\Nuvo\Bin\x.exe" the first try is "C:\Nuvo\Bin\riviv.exe", the second
  // "C:\Nuvo\riviv.exe".
  std::wstring dir = CutAtLastBackslash(exePath);
  std::wstring path = dir + L"\\" + kUpdaterFileName;
  if (FileExists(path)) return path;
  Log(BR_LOG_MODULE, L"riviv [%s] not exist so uplevel dir", path.c_str());
  path = CutAtLastBackslash(dir) + L"\\" + kUpdaterFileName;
  Log(BR_LOG_MODULE, L"riviv [%s]", path.c_str());
  if (!FileExists(path)) Log(BR_LOG_MODULE, L"riviv [%s] not exist error", path.c_str());
  return path;
}

std::wstring LocateUpdater() { return LocateUpdaterFrom(GetModulePath()); }

bool LaunchUpdater(const std::wstring& path) {
  // The quotes keep a path with blanks together as one argument; kUpdaterArguments brings its own
  // leading blank.
  std::wstring cmd = L"\"" + path + L"\"" + kUpdaterArguments;
  br::ScopedKernelHandle process = StartShownProgram(cmd);
  if (!process) {
    Log(BR_LOG_MODULE, L"UpdateCrashApp: launch zvupd failed %lu", GetLastError());
    return false;
  }
  // The updater is the user's to work with; it ends when the user is done.
  WaitForSingleObject(process.get(), INFINITE);
  Log(BR_LOG_MODULE, L"UpdateCrashApp: launch zvupd successfully.");
  return true;
}
