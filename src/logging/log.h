// The one diagnostic call of the program.
//
// Log(module, format, ...) writes one level-2 record to this program's log file.
// `format` is a wide printf format of the system C library: "%s" takes a UTF-16
// text (const wchar_t*), "%S" an 8-bit one; "%lu", "%d", "%p", "%08X", "%I64u"
// and "%llu" as usual. Safe from any thread; never shows anything to the user.
// The result is meaningless and callers ignore it.
#pragma once

#include <cstdint>

int Log(const wchar_t* module, const wchar_t* format, ...);

namespace br {
// Run id that every record of this process carries (never 0). A host puts it into
// BugInfoBlock::dwLogRunId so the reporter can pick this run's records.
uint32_t GetLogRunId();
// Writes the queued records to the file now (a host calls it before it dies).
void FlushLog();
}  // namespace br

// The module tag of every line the reporter itself writes.
#define BR_LOG_MODULE L"bugreport"
