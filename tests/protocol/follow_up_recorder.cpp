// Stands in for the programs the follow-up actions start (updater, assist tool,
// browser): appends its own command line as one UTF-8 line to the file named by
// BR_RECORD_FILE and ends at once.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t target[MAX_PATH + 1] = {};
  DWORD n = GetEnvironmentVariableW(L"BR_RECORD_FILE", target, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 2;
  const wchar_t* cmd = GetCommandLineW();
  int bytes = WideCharToMultiByte(CP_UTF8, 0, cmd, -1, nullptr, 0, nullptr, nullptr);
  std::string line(bytes > 0 ? bytes - 1 : 0, '\0');
  if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, cmd, -1, &line[0], bytes, nullptr, nullptr);
  line += "\n";
  // Several starts may race to the file (the shell hands links on asynchronously).
  for (int attempt = 0; attempt < 50; ++attempt) {
    HANDLE h = CreateFileW(target, FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      BOOL ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      CloseHandle(h);
      return ok ? 0 : 3;
    }
    Sleep(20);
  }
  return 4;
}
