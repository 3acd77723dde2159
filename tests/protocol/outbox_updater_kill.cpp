// An updater as updaters are: it ends the program that started it at once (the
// reporter, its parent) with exit code 77, and leaves "updater_ran.txt" beside itself
// saying so.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

int wmain() {
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W entry = {sizeof(entry)};
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
      if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
  }
  bool ended = false;
  if (HANDLE process = parent ? OpenProcess(PROCESS_TERMINATE, FALSE, parent) : nullptr) {
    ended = TerminateProcess(process, 77) != FALSE;
    CloseHandle(process);
  }
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring marker(path);
  marker.resize(marker.rfind(L'\\') + 1);
  marker += L"updater_ran.txt";
  if (FILE* f = _wfopen(marker.c_str(), L"w")) {
    fprintf(f, "parent=%lu\nended=%d\n", parent, ended ? 1 : 0);
    fclose(f);
  }
  return 0;
}
