// zlgview <file.zlg>: prints every record of a log file as one UTF-8 line
// (time, pid, tid, run id, module, message). A file whose tail does not hold a whole,
// sane record ends with a note on standard error saying where and why.
//
// Exit code: 0 all records read, 1 the file ends in a broken record, 2 usage or the
// file cannot be opened.
//
// zlgview --follow <pid> [<count> [<timeout ms>]]: prints the records a running
// process makes from now on, as they are made, until it ends, <count> came, or the
// time is up (default one hour). Exit code: 0 done, 1 fewer than <count> came, 2 no
// such process or no log window, 3 the process's writer refused this viewer.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>

#include "base/scoped_handle.h"
#include "logging/log_record.h"
#include "zlg_follow.h"
#include "zlg_line.h"

namespace {

void WriteOut(HANDLE out, const std::string& text) {
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Reads up to `size` bytes; answers how many came.
size_t ReadUpTo(HANDLE file, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!ReadFile(file, buffer + got, static_cast<DWORD>(size - got), &n, nullptr) || n == 0)
      break;
    got += n;
  }
  return got;
}

std::string Utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(n - 1);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  SetConsoleOutputCP(CP_UTF8);
  if (argc >= 3 && argc <= 5 && wcscmp(argv[1], L"--follow") == 0) {
    const DWORD pid = wcstoul(argv[2], nullptr, 10);
    const uint32_t count = argc > 3 ? wcstoul(argv[3], nullptr, 10) : 0;
    const DWORD timeoutMs = argc > 4 ? wcstoul(argv[4], nullptr, 10) : 3600 * 1000;
    return zlgview::FollowProcess(pid, count, timeoutMs, out, err);
  }
  if (argc != 2) {
    WriteOut(err, "usage: zlgview <file.zlg> | zlgview --follow <pid> [<count> [<timeout ms>]]\n");
    return 2;
  }
  br::ScopedFileHandle file(CreateFileW(argv[1], GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    WriteOut(err, "zlgview: cannot open " + Utf8(argv[1]) + " (error " +
                      std::to_string(GetLastError()) + ")\n");
    return 2;
  }

  std::string record(br::kMaxLogRecordReadSize, '\0');
  uint64_t offset = 0;
  uint64_t count = 0;
  std::string problem;
  for (;;) {
    size_t got = ReadUpTo(file.get(), &record[0], 4);
    if (got == 0) break;
    if (got < 4) {
      problem = "a partial size field";
      break;
    }
    uint32_t size = static_cast<uint8_t>(record[0]) | static_cast<uint8_t>(record[1]) << 8 |
                    static_cast<uint8_t>(record[2]) << 16 |
                    static_cast<uint32_t>(static_cast<uint8_t>(record[3])) << 24;
    if (size < br::kLogRecordHeaderSize || size > br::kMaxLogRecordReadSize) {
      problem = "a record size of " + std::to_string(size);
      break;
    }
    got = ReadUpTo(file.get(), &record[4], size - 4);
    if (got < size - 4) {
      problem = "a record of " + std::to_string(size) + " bytes cut after " +
                std::to_string(got + 4);
      break;
    }
    br::LogEntry entry;
    if (!br::DecodeLogRecord(record.data(), size, &entry, nullptr)) {
      problem = "a record with text offsets outside it";
      break;
    }
    WriteOut(out, zlgview::FormatLogLine(entry) + "\n");
    offset += size;
    ++count;
  }
  if (!problem.empty()) {
    WriteOut(err, "zlgview: " + std::to_string(count) + " records read; broken tail at offset " +
                      std::to_string(offset) + ": " + problem + "\n");
    return 1;
  }
  return 0;
}
