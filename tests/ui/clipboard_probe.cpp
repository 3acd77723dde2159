// Reads the clipboard as another program would and prints what it holds:
//   files=<n>, file<i>=<path> (CF_HDROP through the shell's reader),
//   effect=<Preferred DropEffect value>, text=<CF_UNICODETEXT>, as UTF-8 key=value lines.
// Usage: clipboard_probe <output file>
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "support/test_util.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  std::string out;
  bool opened = false;
  // The test's own process may still hold it for a moment.
  for (DWORD start = GetTickCount(); !(opened = OpenClipboard(nullptr)) && GetTickCount() - start < 60000;)
    Sleep(20);
  if (!opened) return 2;
  if (HANDLE drop = GetClipboardData(CF_HDROP)) {
    UINT count = DragQueryFileW(static_cast<HDROP>(drop), 0xFFFFFFFF, nullptr, 0);
    out += "files=" + std::to_string(count) + "\n";
    for (UINT i = 0; i < count; ++i) {
      wchar_t name[MAX_PATH + 1] = {};
      DragQueryFileW(static_cast<HDROP>(drop), i, name, MAX_PATH + 1);
      out += "file" + std::to_string(i) + "=" + br_test::Narrow(name) + "\n";
    }
  }
  UINT effectFormat = RegisterClipboardFormatW(L"Preferred DropEffect");
  if (HANDLE effect = GetClipboardData(effectFormat)) {
    if (auto* value = static_cast<const DWORD*>(GlobalLock(effect))) {
      out += "effect=" + std::to_string(*value) + "\n";
      GlobalUnlock(effect);
    }
  }
  if (HANDLE text = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* value = static_cast<const wchar_t*>(GlobalLock(text))) {
      out += "text=" + br_test::Narrow(value) + "\n";
      GlobalUnlock(text);
    }
  }
  CloseClipboard();
  return br_test::WriteFileBytes(argv[1], out) ? 0 : 3;
}
