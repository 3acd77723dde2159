// SelectLogRecords over a 5 MiB host log beside one plain read of the same file.
//   select_log_bench.exe [path]   (default: select_log_bench.zlg in the temporary folder)
// Writes the log when it is missing: records of two runs, a third of them under the
// module the selection looks for. Prints MB/s of both and their ratio.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/scoped_handle.h"
#include "bench_timing.h"
#include "logging/log_record.h"
#include "packaging/detail_package.h"

namespace {

constexpr uint32_t kRun = 0x1234567;
constexpr size_t kLogSize = 5u << 20;

bool WriteLog(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) return false;
  size_t written = 0;
  for (int i = 0; written < kLogSize; ++i) {
    br::LogEntry entry;
    entry.level = 2;
    entry.runId = i % 5 == 0 ? kRun + 1 : kRun;
    entry.function = L"OnTimer";
    entry.module = i % 3 == 0 ? L"network.session" : L"ui.mainframe";
    entry.message = L"message number " + std::to_wstring(i) + L" with some ordinary text in it";
    std::string record = br::EncodeLogRecord(entry);
    if (written + record.size() > kLogSize) break;
    fwrite(record.data(), 1, record.size(), file);
    written += record.size();
  }
  fclose(file);
  return true;
}

size_t PlainRead(const std::wstring& path) {
  br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
  if (!file) return 0;
  std::string bytes(kLogSize, '\0');
  DWORD got = 0;
  ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr);
  return got;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring path = argc > 1 ? std::wstring(argv[1]) : std::wstring(temp) + L"select_log_bench.zlg";
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && !WriteLog(path)) {
    std::fprintf(stderr, "cannot write %ls\n", path.c_str());
    return 1;
  }
  size_t selected = SelectLogRecords(path, kRun, L"network", 1000).size();
  const double select = bench::MegabytesPerSecond(
      kLogSize, [&] { selected = SelectLogRecords(path, kRun, L"network", 1000).size(); }, 2.0);
  size_t read = 0;
  const double plain = bench::MegabytesPerSecond(kLogSize, [&] { read = PlainRead(path); }, 2.0);
  std::printf("SelectLogRecords: %.1f MB/s (%zu bytes selected)\n", select, selected);
  std::printf("plain read:       %.1f MB/s (%zu bytes)\n", plain, read);
  std::printf("ratio (plain / select): %.2f\n", plain / select);
  return 0;
}
