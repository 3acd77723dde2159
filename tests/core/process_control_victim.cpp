// Stand-in for a crashed host in the process-control tests. Usage:
//   process_control_victim exit <event>    wait for the inherited event (hex), exit 0
//   process_control_victim ignore <event>  wait for it, then keep running (60 s)
//   process_control_victim marker <file> [args...]  write its own command line to <file>
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "support/test_util.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 1;
  if (wcscmp(argv[1], L"marker") == 0) {
    FILE* out = _wfopen(argv[2], L"wb");
    if (!out) return 3;
    const wchar_t* line = GetCommandLineW();
    fwrite(line, sizeof(wchar_t), wcslen(line), out);
    fclose(out);
    return 0;
  }
  HANDLE event = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoul(argv[2], nullptr, 16)));
  if (WaitForSingleObject(event, 60000) != WAIT_OBJECT_0) return 4;
  if (wcscmp(argv[1], L"ignore") == 0) br_test::WaitWhileParentRuns(60000);
  return 0;
}
