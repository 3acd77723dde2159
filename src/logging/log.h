// The one diagnostic call of the program.
//
// Log(module, format, ...) writes one level-2 record to this program's log file.
// `format` is a wide printf format of the system C library: "%s" takes a UTF-16
// text (const wchar_t*), "%S" an 8-bit one; "%lu", "%d", "%p", "%08X", "%I64u"
// and "%llu" as usual. Safe from any thread; never shows anything to the user.
// The result is meaningless and callers ignore it.
#pragma once

int Log(const wchar_t* module, const wchar_t* format, ...);

// The module tag of every line the reporter itself writes.
#define BR_LOG_MODULE L"bugreport"
