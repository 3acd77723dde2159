// The report directory and the names of the report files in it, and the writer of the
// UTF-8 report text file.
//
// Every report file is named after the crashed executable: report directory + title
// (file name without its extension) + tick + suffix. The tick is GetTickCount() taken
// once per process, at the first name built, in lower-case hex; it is left out while
// plain file names are on. The cached names below are computed once from the crash
// context's executable path and then kept for the life of the process. Safe from any
// thread.
#pragma once

#include <windows.h>

#include <string>

// Dump types of the three report dumps (values of MINIDUMP_TYPE).
constexpr DWORD kDumpTypeMini = 0x20;
constexpr DWORD kDumpTypeMid = 0x60;
constexpr DWORD kDumpTypeFull = 0x167;

// The temporary folder (or "C:\temp\" when it cannot be had) plus "Velmora\", both
// created when missing; ends with a backslash. Computed afresh on each call. When the
// temporary folder plus "Velmora\" would not fit a MAX_PATH buffer, the fallback
// "C:\temp\Velmora\" is used instead and one log line says so.
std::wstring GetReportDir();

// GetReportDir() + title of basePath + tick + suffix. Empty when basePath is empty.
std::wstring MakeReportFileName(const std::wstring& basePath, const std::wstring& suffix);

// The name rule without the system calls: the title is the part after the last
// backslash, cut before its last '.'; tickText is appended only when not empty.
std::wstring ComposeReportFileName(const std::wstring& reportDir, const std::wstring& basePath,
                                   const std::wstring& tickText, const std::wstring& suffix);

// Lower-case hex of the process's report tick (taken on the first call), or empty
// while plain file names are on.
std::wstring GetReportTickText();

// Plain file names (no tick part); set once at start-up from the record's flags.
void SetPlainReportFileNames(bool plain);
bool GetPlainReportFileNames();

// Cached report file names of the crashed executable. GetDumpFileName answers for
// kDumpTypeFull, kDumpTypeMid and kDumpTypeMini and is empty for any other type.
// Empty too while the crash context holds no executable path.
std::wstring GetDumpFileName(DWORD type);
std::wstring GetTxtFileName();

// Writes `text` as UTF-8 behind a byte-order mark, replacing any file at `path`.
// False (with one log line) when the path is empty or the file cannot be written.
bool CreateTxtFile(const std::wstring& path, const std::wstring& text);

// Forgets the cached names and the tick (tests load several records in one process).
void ResetReportFileNames();
