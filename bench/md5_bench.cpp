// MD5 throughput of GetModuleHashStr on a 100 MiB file.
//   md5_bench.exe [path]   (default: md5_bench.bin in the temporary folder)
// Writes the file when it is missing, hashes it three times and prints the digest and
// MB/s of each run; compare with "md5sum" on the same file.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "analysis/crash_signature.h"

int wmain(int argc, wchar_t** argv) {
  std::wstring path;
  if (argc > 1) {
    path = argv[1];
  } else {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path = std::wstring(temp) + L"md5_bench.bin";
  }
  constexpr size_t kSize = 100u << 20;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) {
      std::fprintf(stderr, "cannot write %ls\n", path.c_str());  // %ls: wide under either printf
      return 1;
    }
    std::vector<unsigned char> block(1 << 20);
    uint32_t x = 0x12345678;
    for (size_t done = 0; done < kSize; done += block.size()) {
      for (unsigned char& b : block) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
      }
      fwrite(block.data(), 1, block.size(), f);
    }
    fclose(f);
  }
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  for (int run = 0; run < 3; ++run) {
    LARGE_INTEGER t0, t1;
    QueryPerformanceCounter(&t0);
    const std::wstring hash = br::GetModuleHashStr(path);
    QueryPerformanceCounter(&t1);
    const double seconds = double(t1.QuadPart - t0.QuadPart) / freq.QuadPart;
    std::printf("run %d: %s  %.3f s  %.1f MB/s\n", run, std::string(hash.begin(), hash.end()).c_str(),
                seconds, kSize / 1e6 / seconds);
  }
  std::printf("file: %ls\n", path.c_str());
  return 0;
}
