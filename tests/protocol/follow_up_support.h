// Shared by the follow-up tests: this run's own log lines and the recorder helper
// that stands in for the programs the follow-up actions start.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/log_record.h"
#include "logging/log_writer.h"
#include "support/test_util.h"

namespace follow_up_test {

// This process's "bugreport" log messages so far.
inline std::vector<std::wstring> OwnLogMessages() {
  br::FlushLog();
  std::vector<std::wstring> out;
  std::string bytes;
  if (!br_test::ReadFileBytes(br::GetLogWriter().FilePath(), &bytes)) return out;
  size_t pos = 0, used = 0;
  br::LogEntry e;
  while (br::DecodeLogRecord(bytes.data() + pos, bytes.size() - pos, &e, &used)) {
    if (e.runId == br::GetLogRunId() && e.module == BR_LOG_MODULE) out.push_back(e.message);
    pos += used;
  }
  return out;
}

// Counts log lines of this process; Since() gives the ones written after construction.
class LogMark {
 public:
  LogMark() : before_(OwnLogMessages().size()) {}
  std::vector<std::wstring> Since() const {
    std::vector<std::wstring> all = OwnLogMessages();
    if (all.size() <= before_) return {};
    return std::vector<std::wstring>(all.begin() + before_, all.end());
  }
  // The new lines, for failure messages.
  std::string Text() const {
    std::string text;
    for (const std::wstring& line : Since()) text += br_test::Narrow(line) + "\n";
    return text;
  }
  bool Logged(const std::wstring& part) const {
    for (const std::wstring& line : Since())
      if (line.find(part) != std::wstring::npos) return true;
    return false;
  }

 private:
  size_t before_;
};

// Points the recorder (inherited environment) at a fresh record file.
class Recording {
 public:
  explicit Recording(const std::wstring& name)
      : path_(br_test::ProcessTempDir() + name + L".record.txt") {
    DeleteFileW(path_.c_str());
    SetEnvironmentVariableW(L"BR_RECORD_FILE", path_.c_str());
  }
  ~Recording() { SetEnvironmentVariableW(L"BR_RECORD_FILE", nullptr); }
  // The command lines recorded so far, one per start.
  std::vector<std::wstring> Lines() const {
    std::string bytes;
    std::vector<std::wstring> out;
    if (!br_test::ReadFileBytes(path_, &bytes)) return out;
    size_t start = 0;
    for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(br_test::Widen(bytes.substr(start, nl - start)));
    return out;
  }
  // Waits up to maxMs for the first line (for programs the shell starts on its own).
  std::vector<std::wstring> WaitForLines(DWORD maxMs) const {
    for (DWORD waited = 0; waited < maxMs; waited += 50) {
      std::vector<std::wstring> lines = Lines();
      if (!lines.empty()) return lines;
      Sleep(50);
    }
    return Lines();
  }

 private:
  std::wstring path_;
};

inline std::wstring RecorderPath() { return br_test::BinDir() + L"follow_up_recorder.exe"; }

}  // namespace follow_up_test
