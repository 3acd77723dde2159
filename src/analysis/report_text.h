// The human-readable crash report: one fixed template whose "$KEY$" placeholders
// are filled from the crash record, the stack walk, the module table and queries of
// the local system. CBugReportInfo::CreateBugInfoTxt (defined with these) puts it
// together, appends the crash signature and writes the .txt file.
//
// No piece can fail the text as a whole: a query that fails leaves its piece empty
// or writes "(failed to read)". Everything runs on the artefacts thread.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "analysis/process_memory.h"
#include "core/crash_record.h"

class CBugReportInfo;

namespace br {

class TargetProcess;

// CBugReportInfo::CreateBugInfoTxt over `target`: builds the report text of `crash`
// with its signature from what the capture read, stores text, hash and crash-info token
// in `crash` and writes the .txt file; the result is the file write's.
bool WriteReportText(CBugReportInfo& crash, TargetProcess& target);

// Keys compared case-sensitively.
using ValueTable = std::map<std::wstring, std::wstring>;

// The report's template; "\r\n" line ends, a rule of 40 hyphens.
extern const wchar_t kReportTemplate[];

// Fills `templateText` in one pass: "$KEY$" becomes the key's value (nothing for an
// unknown key), "$$" becomes one '$', a key still open at the end is dropped.
std::wstring FillTemplate(const std::wstring& templateText, const ValueTable& values);
// The same over kReportTemplate.
std::wstring FillTemplate(const ValueTable& values);

// Product name and build, then "\r\nCPU: " and the processor name.
std::wstring GetOSInfo();
// Product name from the registry, else from the version table.
std::wstring GetOSName();
// The registry's processor name; empty when missing or not a terminated string that
// fits 100 characters.
std::wstring GetCpuName();

// The version table: the name for a platform id and version (`csdVersion` is the
// service-pack text, may be null). Empty for an unknown platform.
std::wstring OsNameFromVersion(DWORD platformId, DWORD major, DWORD minor,
                               const wchar_t* csdVersion);
// The build part that follows the name in GetOSInfo.
std::wstring FormatOsBuild(DWORD major, DWORD minor, DWORD build, const wchar_t* csdVersion);

// Exception name, the access-violation detail line and "Address: XXXXXXXX" (no line
// break after it). Empty for a null record.
std::wstring GetExceptionText(const EXCEPTION_RECORD* record);

// Registers, the code at EIP, the ids, the TEB words and the extended information.
// Reads the crashed `process` at EIP and at the record's pTeb.
std::wstring GetContextText(const BugInfoBlock& info, HANDLE process,
                            const std::wstring& extendedInfo,
                            const ReadMemoryFunc& readMemory = ReadMemoryFunc());

// Each value as "%08X" and one blank.
std::wstring FormatDwords(const uint32_t* values, size_t count);

// Platform id, major, minor and the low 16 bits of the build; false when the
// system refuses the query.
bool GetOSVersionNumbers(DWORD* platformId, DWORD* major, DWORD* minor, DWORD* build);

// User name of the current terminal-services logon into `buffer` (260 characters,
// always terminated, cut to 259). False when the query fails.
constexpr size_t kSessionUserNameChars = 260;
bool GetSessionUserName(wchar_t* buffer);

}  // namespace br
