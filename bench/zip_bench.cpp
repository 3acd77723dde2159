// Throughput of ZipWriter::AddMemoryEntry on a 5 MiB dump-like buffer beside zlib's
// own compress2 at the same level (6), measured in the same run. Prints MB/s of
// input (1 MB = 10^6 bytes) and the compressed sizes.
#include <windows.h>

#include <zlib.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "packaging/zip_writer.h"

#include "bench_timing.h"

namespace {

double MegabytesPerSecond(size_t bytes, const std::function<void()>& work) {
  return bench::MegabytesPerSecond(bytes, work, 1.0);
}

// Like a minidump: long zero runs, small counters and pointers, some code-like
// noise and repeated module names.
std::string DumpLike(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4096) {
    int kind = rng() % 4;
    for (size_t k = i; k < std::min(n, i + 4096); ++k) {
      if (kind == 0) {
        s[k] = 0;
      } else if (kind == 1) {
        s[k] = (k % 4 == 3) ? 0x77 : static_cast<char>(rng() % 8);
      } else if (kind == 2) {
        s[k] = static_cast<char>(rng());
      } else {
        s[k] = "C:\\Program Files\\App\\module.dll\0"[k % 33];
      }
    }
  }
  return s;
}

volatile size_t g_sink;

}  // namespace

int wmain() {
  const size_t size = 5 * 1024 * 1024;
  std::string dump = DumpLike(size);
  size_t zipSize = 0;
  double writer = MegabytesPerSecond(size, [&] {
    ZipWriter w;
    w.AddMemoryEntry("Report.dmp", dump.data(), dump.size());
    std::string zip;
    w.FinishArchive(&zip);
    zipSize = zip.size();
    g_sink = zip.size();
  });
  std::vector<unsigned char> out(compressBound(static_cast<uLong>(size)));
  uLongf compressed = 0;
  double reference = MegabytesPerSecond(size, [&] {
    compressed = static_cast<uLongf>(out.size());
    compress2(out.data(), &compressed, reinterpret_cast<const Bytef*>(dump.data()), static_cast<uLong>(size), 6);
    g_sink = compressed;
  });
  wprintf(L"AddMemoryEntry+FinishArchive, 5 MiB: %7.1f MB/s  archive %lu bytes\n", writer,
          static_cast<unsigned long>(zipSize));
  wprintf(L"compress2 level 6,           5 MiB: %7.1f MB/s  output  %lu bytes\n", reference,
          static_cast<unsigned long>(compressed));
  return 0;
}
