// Finding a crashed host's reporter and its windows from outside, for the tests that
// drive a real crash through the progress window and the report dialog.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "base/scoped_handle.h"
#include "resources/resource.h"

namespace br_test {

// The process named `exeName` that `hostPid` started, or 0 while there is none.
inline DWORD ChildProcessNamed(DWORD hostPid, const std::wstring& exeName) {
  br::ScopedFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = snapshot && Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == hostPid && _wcsicmp(entry.szExeFile, exeName.c_str()) == 0)
      return entry.th32ProcessID;
  }
  return 0;
}

struct ReporterWindowSet {
  DWORD pid;
  HWND progress = nullptr;  // the progress window: it has the message text and icon
  HWND other = nullptr;     // any other visible window of the reporter (the report dialog)
};

inline BOOL CALLBACK CollectReporterWindow(HWND window, LPARAM param) {
  auto* w = reinterpret_cast<ReporterWindowSet*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != w->pid || !IsWindowVisible(window)) return TRUE;
  if (GetDlgItem(window, IDC_BR_MESSAGE_TEXT) && GetDlgItem(window, IDC_BR_MESSAGE_ICON)) {
    w->progress = window;
  } else {
    w->other = window;
  }
  return TRUE;
}

// The visible windows of the reporter process `pid` (none for 0).
inline ReporterWindowSet ReporterWindows(DWORD pid) {
  ReporterWindowSet w{pid};
  if (pid) EnumWindows(CollectReporterWindow, reinterpret_cast<LPARAM>(&w));
  return w;
}

}  // namespace br_test
