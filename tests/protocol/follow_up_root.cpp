// follow_up_root.exe add|remove <root.der>: puts the test root certificate into this
// prefix's current-user "Root" store, or takes it out again. Exit code 0 on success.
#include <windows.h>

#include <cwchar>
#include <string>

#include "protocol/follow_up_support.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 1;
  std::string der;
  if (!br_test::ReadFileBytes(argv[2], &der) || der.empty()) return 2;
  if (wcscmp(argv[1], L"add") == 0) return follow_up_test::AddTestRoot(der) ? 0 : 3;
  if (wcscmp(argv[1], L"remove") == 0) return follow_up_test::RemoveTestRoot(der) ? 0 : 3;
  return 1;
}
