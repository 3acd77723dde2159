// The reporter's own location on disk.
//
// Safe from any thread; nothing is cached, every call asks the system again.
#pragma once

#include <string>

// Full path of the running executable (the reporter itself), from GetModuleFileNameW.
// A path longer than MAX_PATH is read whole rather than cut. Empty (and one log line)
// when the system call fails.
std::wstring GetModulePath();

// Folder of the running executable with one trailing backslash, e.g. "C:\App\Bin\".
// Empty (and one log line) when the module path cannot be read or holds no backslash.
std::wstring GetBaseDir();

// The folder part of `module_path` up to and including its last backslash; empty
// when it holds none. Pure; GetBaseDir() is this over GetModulePath().
std::wstring BaseDirFromModulePath(const std::wstring& module_path);
