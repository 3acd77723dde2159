// Per-application state kept between crashes in the current user's registry, under
// HKEY_CURRENT_USER "SOFTWARE\Velmora\bugReport\" + application name: the internal-
// mode switch, the server's full-dump request and the lists of install folders,
// excluded folder names and extra report files.
//
// Every call opens and closes the key itself; safe from any thread. A missing key or
// value is a normal state and answers with the defaults described below.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// "SOFTWARE\Velmora\bugReport\" followed by appName (no separator added).
std::wstring GetAppRegistryKeyPath(const std::wstring& appName);

// Switches internal mode on (SetInternalMode(true)) when "bUseInterMod" is a
// REG_DWORD of 1. Anything else changes nothing. True when it switched it on.
bool ReadInterModSwitch(const std::wstring& appName);

// Whether this crash is to be captured with a full dump: "FullDump" REG_DWORD 1 with
// "HASH" equal to crashHash (case-sensitive), or "FullDump" REG_DWORD 2. Otherwise,
// and when the key is missing, the answer is the internal-mode switch.
bool NeedFullDump(const std::wstring& crashHash, const std::wstring& appName);

// Stores a full-dump request: "FullDump" = value; "HASH" = crashHash unless value is
// 0 or 2, in which case "HASH" is deleted. Clearing (0) a missing key is a success
// that creates nothing. False (with one log line) when the key cannot be created or
// "FullDump" cannot be written.
bool SetFullDumpRequest(DWORD value, const std::wstring& crashHash, const std::wstring& appName);

// "InstallDir" (at most 520 bytes) split at ";" into installDirs and, only when that
// was read, "ExcDir" (at most 260 bytes) into excludedDirs. Both lists are cleared
// first. True when "InstallDir" was read; a value too long for its buffer is not read.
bool ReadManifestDirs(std::vector<std::wstring>* installDirs,
                      std::vector<std::wstring>* excludedDirs, const std::wstring& appName);

// "ExtRptFile" (at most 780 bytes) split at ";" into files (cleared first). True when
// it was read.
bool ReadExtraReportFiles(std::vector<std::wstring>* files, const std::wstring& appName);

// When the reporter itself last restarted the application: "LastRestart", a REG_QWORD
// of the system time in FILETIME units. Read: false when the key or value is missing
// or not a REG_QWORD. Write: creates the key when missing; false (with one log line)
// when it cannot be written.
bool ReadLastRestartTime(const std::wstring& appName, ULONGLONG* fileTime);
bool WriteLastRestartTime(const std::wstring& appName, ULONGLONG fileTime);
