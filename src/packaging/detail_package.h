// The detail package ("detail2"): either the bytes the host's own log-collection
// routine returns, or a ZIP archive of the crash dump, the report text, the file
// manifest, the host log records the server's filters select and the host's extra
// report files.
//
// Runs on the main thread. The host log's working copy is made once per process.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packaging/log_filter.h"

class ZipWriter;

// Largest package that is only logged, not refused, here; the caller falls back to the
// small dump above it.
constexpr size_t kDetailPackageMark = 204800;

// Builds the package for kDumpTypeMid or kDumpTypeMini. logSection is the server
// configuration's log-section bit; logFilters its filters in order. Empty: no package.
std::string GetDetail2(DWORD dumpKind, bool logSection, const std::vector<LogFilter>& logFilters);

// Whether the filter matches the crash of the crash context (module substring of the
// call stack, crash hash, exception address; case-insensitive). Null: false.
bool IsValidLogFilter(const LogFilter* filter);

// Adds filter.name + ".zlg" with the selected records of the host log's working copy.
// True when records were selected.
bool CollectFilterLogs(const LogFilter& filter, ZipWriter& archive, uint32_t runId);

// Path of the working copy of the host's log in the report directory, made on the
// first call that finds the host log; empty while there is none.
std::wstring GetHostLogCopy();

// The raw records of the log file at path with run id runId whose module text contains
// pattern (case-sensitive; empty matches all); the last maxCount of them in file order.
// Reading stops at the first record that does not make sense.
std::string SelectLogRecords(const std::wstring& path, uint32_t runId,
                             const std::wstring& pattern, uint32_t maxCount);

// Forgets the working copy's path (tests run several crashes in one process).
void ResetHostLogCopy();
