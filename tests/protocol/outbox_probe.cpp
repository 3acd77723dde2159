// Two ways the outbox is delivered later, as the tests drive them:
//   outbox_probe call <temp dir> <reporter>
//     the host's start-up call: sets TMP/TEMP (so the outbox is the one below that
//     folder), calls br_host::SendPendingReports and prints "started=1" or "started=0";
//   outbox_probe kill <temp dir> <reporter> <ms>
//     starts "<reporter> /sendpending" with that TMP and ends it with TerminateProcess
//     <ms> after its start (a random point of its send); 0 lets it end by itself
//     (within 180 s). Prints "ended_by_itself=0|1" and "exit=<code>".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "host/bug_host.h"

namespace {

void UseTemp(const wchar_t* dir) {
  SetEnvironmentVariableW(L"TMP", dir);
  SetEnvironmentVariableW(L"TEMP", dir);
}

int Kill(const wchar_t* reporter, DWORD afterMs) {
  std::wstring commandLine = L"\"" + std::wstring(reporter) + L"\" /sendpending";
  STARTUPINFOW si = {sizeof(si)};
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(reporter, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    printf("start_error=%lu\n", GetLastError());
    return 1;
  }
  CloseHandle(pi.hThread);
  // The point of the test is this moment: ending the reporter wherever it is then.
  const DWORD wait = afterMs == 0 ? 180000 : afterMs;
  const bool ended = WaitForSingleObject(pi.hProcess, wait) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(pi.hProcess, 99);
    WaitForSingleObject(pi.hProcess, 30000);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  printf("ended_by_itself=%d\nexit=%lu\n", ended ? 1 : 0, code);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && wcscmp(argv[1], L"call") == 0) {
    UseTemp(argv[2]);
    const ULONGLONG start = GetTickCount64();
    const bool started = br_host::SendPendingReports(argv[3]);
    printf("started=%d\nreturned_ms=%llu\n", started ? 1 : 0,
           static_cast<unsigned long long>(GetTickCount64() - start));
    return 0;
  }
  if (argc == 5 && wcscmp(argv[1], L"kill") == 0) {
    UseTemp(argv[2]);
    return Kill(argv[3], static_cast<DWORD>(_wtoi(argv[4])));
  }
  fwprintf(stderr, L"usage: outbox_probe call <temp dir> <reporter> | kill <temp dir> <reporter> <ms>\n");
  return 2;
}
