// The file manifest ("FMD5.txt"): every file under the application's install folders
// with its local last-write time, MD5 digest and size, written by a background thread
// while the report runs on, and joined by the detail package before it is packed.
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Path of the manifest (report file with the suffix "FMD5.txt"); computed once.
std::wstring GetManifestFileName();

// Starts the manifest thread for appName; null (with a log line) when it cannot start.
HANDLE StartManifestThread(const std::wstring& appName);

// Writes the manifest of appName's "InstallDir" folders to manifestPath. True when
// the manifest was written.
bool LogFilesMd5ToFile(const std::wstring& appName, const std::wstring& manifestPath);

// Called for each file: full path, file name, last-write time (UTC). Answer false to
// stop the whole walk.
using ManifestFileCallback =
    std::function<bool(const std::wstring& path, const std::wstring& name, const FILETIME& lastWrite)>;

// Lists dir into manifest (header, then one callback per file, then the sub-folders
// whose names are not in excludedNames, case-insensitive, when recurse).
void ListDirectory(const std::wstring& dir, bool recurse, const ManifestFileCallback& callback,
                   FILE* manifest, const std::vector<std::wstring>& excludedNames);

// The thread's two flags: running while it works; the stop request ends its walk.
bool IsManifestRunning();
void RequestManifestStop();
// Clears both flags and the cached name (tests run several manifests in one process).
void ResetManifestState();

// Called on the manifest thread after each file line with the count so far; null
// for none. For tests that need to act in the middle of a walk.
void SetManifestFileHook(void (*hook)(int filesListed));

// Waits for the crash context's manifest thread (runningWaitMs, then the stop request
// and stopWaitMs more), closes its handle and clears it.
void JoinManifestThread(DWORD runningWaitMs, DWORD stopWaitMs);
