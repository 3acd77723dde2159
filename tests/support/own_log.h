// The reporter's log messages of this test run, read back from this process's own
// log file.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/log_record.h"
#include "logging/log_rotation.h"
#include "logging/log_writer.h"
#include "support/test_util.h"

namespace br_test {

inline std::vector<std::wstring> OwnLogMessages() {
  br::FlushLog();
  std::vector<std::wstring> out;
  std::string bytes;
  if (!br_test::ReadFileBytes(br::GetLogWriter().FilePath(), &bytes)) return out;
  size_t pos = 0, used = 0;
  br::LogEntry e;
  // Earlier runs share the file; only this run's records count.
  while (br::DecodeLogRecord(bytes.data() + pos, bytes.size() - pos, &e, &used)) {
    if (e.runId == br::GetLogRunId() && e.module == BR_LOG_MODULE) out.push_back(e.message);
    pos += used;
  }
  return out;
}

// Messages logged since `before` messages were there.
inline std::vector<std::wstring> LogMessagesSince(size_t before) {
  std::vector<std::wstring> all = OwnLogMessages();
  if (all.size() <= before) return {};
  return std::vector<std::wstring>(all.begin() + before, all.end());
}

// Prints the messages logged since `before` messages were there, for a failure:
// "---- N log line(s) of the reporter's code <when>:", one line each.
inline void PrintLogMessagesSince(size_t before, const std::string& when) {
  std::vector<std::wstring> lines = LogMessagesSince(before);
  std::printf("---- %zu log line(s) of the reporter's code %s:\n", lines.size(), when.c_str());
  for (const std::wstring& line : lines) std::printf("  %s\n", Narrow(line).c_str());
  std::printf("----\n");
  std::fflush(stdout);
}

// The messages another process (a BugReport.exe the test started, by its id) wrote to
// the log file of the program `exeTitle` ("BugReport") under the application-data
// folder, with its rotated parts (.2, .1) first, for failure messages: one line each.
inline std::string ProcessLogText(const std::wstring& exeTitle, DWORD pid) {
  wchar_t appData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData)))
    return std::string();
  const std::wstring log = std::wstring(appData) + L"\\Velmora\\Logs\\" + exeTitle + L".zlg";
  std::string text;
  bool any = false;
  for (const std::wstring& part : br::LogFileGenerations(log)) {
    std::string bytes;
    if (!ReadFileBytes(part, &bytes)) continue;
    any = true;
    size_t pos = 0, used = 0;
    br::LogEntry e;
    while (br::DecodeLogRecord(bytes.data() + pos, bytes.size() - pos, &e, &used)) {
      if (e.processId == pid) text += "  " + Narrow(e.message) + "\n";
      pos += used;
    }
  }
  return any ? text : "(no log file " + Narrow(exeTitle) + ".zlg)\n";
}

}  // namespace br_test
