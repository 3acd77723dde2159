// Small helpers shared by the test programs: the folder the programs live in, a fresh
// temporary folder per test process, starting a child program with a time limit, and
// whole-file reads and writes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/scoped_handle.h"

namespace br_test {

// Folder of the running test program (the build's bin folder, where the reporter,
// the sample host and all helper programs are).
std::wstring BinDir();

// The fresh temporary folder this test process got at start (TMP and TEMP point
// at it). Ends with a backslash.
std::wstring ProcessTempDir();

// A new empty folder below ProcessTempDir(); ends with a backslash.
std::wstring MakeTempSubdir(const std::wstring& name);

struct ProcessResult {
  bool started = false;
  bool timed_out = false;  // killed after the time limit
  DWORD exit_code = 0;
};

// Runs `command_line` (program path quoted as needed by the caller) and waits at most
// `timeout_ms`; a program still running then is terminated and timed_out is set.
// `inherit_handles` passes inheritable handles on.
ProcessResult RunProcess(const std::wstring& command_line, DWORD timeout_ms,
                         bool inherit_handles = false);
// The same with the program's output and errors written to `out_path` (no shell, so no
// quoting rules of one stand between the command and its redirection).
ProcessResult RunProcessToFile(const std::wstring& command_line, const std::wstring& out_path,
                               DWORD timeout_ms);

// `text` in double quotes, for command lines.
std::wstring Quote(const std::wstring& text);
// A handle value in hexadecimal, as helper programs take inherited handles.
std::wstring HandleText(HANDLE handle);

bool ReadFileBytes(const std::wstring& path, std::string* out);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
bool FileExists(const std::wstring& path);

// Deletes a folder and everything below it; quiet when it does not exist.
void RemoveTree(const std::wstring& path);

// "key=value" lines (as helper programs write them) split into a map; lines without
// "=" are passed over, a trailing "\r" is dropped, a later key replaces an earlier one.
std::map<std::string, std::string> ParseKeyValueLines(const std::string& text);
// The same over a file; empty when it cannot be read.
std::map<std::string, std::string> ReadKeyValueFile(const std::wstring& path);

// For helper programs that only exist to be looked at: waits until the process that
// started this one has ended, at most `maxMs`. Under Wine a child shares its parent's
// output pipe, so a helper that outlived its test would hold ctest until it ended.
void WaitWhileParentRuns(DWORD maxMs);

// A bound on a call that might never return: unless the guard is destroyed within
// `ms`, the program prints "still waiting after N s for <what>" with the reporter's log
// lines since the guard was made and ends as failed, so a hang names itself well
// inside ctest's limit instead of running into it.
class Deadline {
 public:
  Deadline(DWORD ms, std::string what);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  static DWORD WINAPI Watch(void* self);
  DWORD ms_;
  std::string what_;
  size_t logBefore_;
  HANDLE done_;
  HANDLE thread_;
};

// This thread's TEB, read from its self pointer. (The SDK's NtCurrentTeb trips a
// false -Warray-bounds in GCC 12.)
void* CurrentTeb();

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// The stop of a test server's thread: set once by its owner; the thread's pauses end
// at once instead of sleeping on.
class StopSignal {
 public:
  StopSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  void Set() { SetEvent(event_.get()); }
  bool IsSet() const { return WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }
  // Waits `ms`, or less when it is set meanwhile; true when set.
  bool WaitFor(DWORD ms) const { return WaitForSingleObject(event_.get(), ms) == WAIT_OBJECT_0; }

 private:
  br::ScopedKernelHandle event_;
};

}  // namespace br_test
