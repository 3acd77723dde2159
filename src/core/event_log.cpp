/*
 * Keeps a running crash tally for each application by reading the old number from an INI file,
 * adding one and writing it back through the system's profile calls. A missing file is created
 * empty first, so that a failure to create it is logged apart from a failure to write the counter.
 */
#include "core/event_log.h"

#include <windows.h>

#include <cwchar>

#include "core/report_files.h"
#include "base/scoped_handle.h"
#include "logging/log.h"

std::wstring GetEventLogPath() { return GetReportDir() + L"BREvent.ini"; }

bool AddEventLog(const std::wstring& appName) {
  if (appName.empty()) return false;
  std::wstring path = GetEventLogPath();
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      Log(BR_LOG_MODULE, L"[AddEventLog] create file (%s) failed (%ld)", path.c_str(),
          static_cast<long>(GetLastError()));
      return false;
    }
  }
  // A missing section or key reads as 0, so an application's first crash stores 1.
  unsigned long count =
      GetPrivateProfileIntW(appName.c_str(), L"CrashCount", 0, path.c_str()) + 1UL;
  Log(BR_LOG_MODULE, L"%s:%s=%lu", appName.c_str(), L"CrashCount", count);
  wchar_t text[16];
  swprintf(text, 16, L"%lu", count);
  if (!WritePrivateProfileStringW(appName.c_str(), L"CrashCount", text, path.c_str())) {
    Log(BR_LOG_MODULE, L"[AddEventLog] write file (%s) failed (%ld)", path.c_str(),
        static_cast<long>(GetLastError()));
    return false;
  }
  return true;
}
