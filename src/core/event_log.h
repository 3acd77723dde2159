// Crash counters per application in "BREvent.ini" of the report directory: one
// section per application name with the key "CrashCount" in decimal.
//
// Not safe against concurrent writers of the same file (the system's profile calls
// are used as they are); the reporter calls it once per run on the main thread.
#pragma once

#include <string>

// Full path of the counter file: GetReportDir() + "BREvent.ini".
std::wstring GetEventLogPath();

// Adds one to "CrashCount" of section appName, creating the file on first use.
// False (with one log line) for an empty name or when the file cannot be created or
// written.
bool AddEventLog(const std::wstring& appName);
