// The one diagnostic call of the program.
//
// Log(module, format, ...) writes one level-2 record to this program's log file.
// `format` is a wide printf format of the system C library: "%s" takes a UTF-16
// text (const wchar_t*), "%S" an 8-bit one; "%lu", "%d", "%p", "%08X", "%I64u"
// and "%llu" as usual. Safe from any thread; never shows anything to the user.
// The result is meaningless and callers ignore it.
// The line is dropped before any formatting when the writer's level threshold is below
// 2 ("/loglevel:1", or a viewer's command) or the program exports "NoZVLog". Blanks
// around module and message are dropped; a line too long for one record is cut.
// Lines reach the file when 1000 are queued (see "/logbuf:"), on FlushLog and at
// process exit.
#pragma once

#include <cstdint>

int Log(const wchar_t* module, const wchar_t* format, ...);

namespace br {
// Run id that every record of this process carries (never 0). A host puts it into
// BugInfoBlock::dwLogRunId so the reporter can pick this run's records.
uint32_t GetLogRunId();
// Writes the queued records to the file now (a host calls it before it dies). Waits
// at most 5 s for another thread's flush.
void FlushLog();
}  // namespace br

// The module tag of every line the reporter itself writes.
#define BR_LOG_MODULE L"bugreport"
