// File manifest of a folder tree: 10 000 files of 1 KiB in 100 folders.
//   manifest_bench.exe [folder]   (default: manifest_bench_tree in the temporary folder)
// Builds the tree when it is missing, then writes the manifest three times and prints
// the seconds and files of each run; compare with
//   find FOLDER -type f | xargs md5sum > /dev/null
// on the same tree natively.
#include <windows.h>

#include <cstdio>
#include <string>

#include "bench_timing.h"
#include "core/persistent_state.h"
#include "packaging/file_manifest.h"

namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr wchar_t kApp[] = L"manifest_bench";

bool BuildTree(const std::wstring& root) {
  CreateDirectoryW(root.c_str(), nullptr);
  char block[1024];
  uint32_t x = 0x9E3779B9;
  for (int d = 0; d < kFolders; ++d) {
    const std::wstring folder = root + L"\\d" + std::to_wstring(d);
    CreateDirectoryW(folder.c_str(), nullptr);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      for (char& b : block) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
      }
      const std::wstring path = folder + L"\\f" + std::to_wstring(f) + L".bin";
      FILE* file = _wfopen(path.c_str(), L"wb");
      if (!file) return false;
      fwrite(block, 1, sizeof(block), file);
      fclose(file);
    }
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring root = argc > 1 ? std::wstring(argv[1]) : std::wstring(temp) + L"manifest_bench_tree";
  if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES && !BuildTree(root)) {
    std::fprintf(stderr, "cannot build the tree at %ls\n", root.c_str());
    return 1;
  }
  HKEY key = nullptr;
  const std::wstring keyPath = GetAppRegistryKeyPath(kApp);
  if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return 1;
  }
  RegSetValueExW(key, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(root.c_str()),
                 static_cast<DWORD>((root.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  const std::wstring manifest = std::wstring(temp) + L"manifest_bench_FMD5.txt";
  for (int run = 0; run < 3; ++run) {
    DeleteFileW(manifest.c_str());
    const double start = bench::Seconds();
    const bool ok = LogFilesMd5ToFile(kApp, manifest);
    const double seconds = bench::Seconds() - start;
    std::printf("run %d: %s, %.3f s for %d files\n", run, ok ? "written" : "FAILED", seconds,
                kFolders * kFilesPerFolder);
  }
  RegDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
  return 0;
}
