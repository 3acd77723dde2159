#include "protocol/program_launch.h"

#include <windows.h>

#include <vector>

br::ScopedKernelHandle StartShownProgram(const std::wstring& commandLine) {
  // CreateProcessW may write into the command line, so it gets its own copy.
  std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
  cmd.push_back(L'\0');
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return br::ScopedKernelHandle();
  }
  CloseHandle(pi.hThread);
  return br::ScopedKernelHandle(pi.hProcess);
}
