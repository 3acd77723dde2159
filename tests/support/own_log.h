// The reporter's log messages of this test run, read back from this process's own
// log file.
#pragma once

#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/log_record.h"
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

}  // namespace br_test
