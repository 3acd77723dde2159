// Writes a file manifest for the manifest check: sets the application's "InstallDir"
// and "ExcDir" in the registry as given, writes the manifest, prints "result=0|1".
//   manifest_tool.exe APP MANIFEST [--install TEXT] [--exclude TEXT]
//                     [--stop-after N] [--lock PATH]
// --stop-after raises the stop request once N files are listed; --lock holds PATH open
// without sharing during the walk, so the walk cannot read it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/persistent_state.h"
#include "packaging/file_manifest.h"

namespace {

int g_stopAfter = 0;

void SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 1;
  const std::wstring app = argv[1];
  const std::wstring manifest = argv[2];
  const std::wstring keyPath = GetAppRegistryKeyPath(app);
  RegDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return 1;
  }
  HANDLE locked = INVALID_HANDLE_VALUE;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::wstring option = argv[i];
    if (option == L"--install") {
      SetText(key, L"InstallDir", argv[i + 1]);
    } else if (option == L"--exclude") {
      SetText(key, L"ExcDir", argv[i + 1]);
    } else if (option == L"--stop-after") {
      g_stopAfter = _wtoi(argv[i + 1]);
    } else if (option == L"--lock") {
      locked = CreateFileW(argv[i + 1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (locked == INVALID_HANDLE_VALUE) return 1;
    } else {
      return 1;
    }
  }
  RegCloseKey(key);
  if (g_stopAfter > 0) {
    SetManifestFileHook([](int listed) {
      if (listed == g_stopAfter) RequestManifestStop();
    });
  }
  const bool ok = LogFilesMd5ToFile(app, manifest);
  if (locked != INVALID_HANDLE_VALUE) CloseHandle(locked);
  RegDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
  std::printf("result=%d\n", ok ? 1 : 0);
  return 0;
}
