// The host's own log-collection routine, run where it cannot take the reporter down.
//
// The routine is the host's code, named by the crashed process: its library's start-up
// (DllMain) and the routine itself may fault, hang, smash their stack or end their
// process. So they run in a child process of the reporter (BugReport.exe beside this
// program, started with "/hostroutine <in> <out>"), which is ended at the time limit.
// Parent and child talk through two files in the temporary folder: the request the
// parent writes, the answer the child writes once the routine has returned. The child
// logs nothing (the log file is the parent's); the parent logs what the child tells.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/crash_record.h"

// The package limit: a routine that has not answered by then is ended.
constexpr DWORD kHostRoutineLimitMs = 120000;

enum class HostRoutineResult {
  kPackage,     // the routine answered; *package holds its bytes (empty: it gave none)
  kNoLibrary,   // the library did not load (or is no local disk file)
  kFailed,      // the routine (or its library's start-up) hung, faulted, smashed its
                // stack or ended the process, or the child could not run
};

struct HostRoutineRequest {
  std::wstring dllPath;  // final local name of the library (DiskFileFinalPath)
  uint32_t offset = 0;   // of the routine from the library's base
  br::BugInfoBlock record = {};
  std::string callStack;
  std::wstring dumpPath;
  std::wstring txtPath;
};

// Runs the routine in a child process and waits at most `limitMs` for it; a child still
// running then is ended. One log line for every outcome but a package.
HostRoutineResult RunHostRoutineInChild(const HostRoutineRequest& request, std::string* package,
                                        DWORD limitMs = kHostRoutineLimitMs);

// The child's side: reads the request file, calls the routine, writes the answer file.
// The process's exit code (0 once the answer is written).
int HostRoutineChildMain(const wchar_t* requestPath, const wchar_t* answerPath);

// The request and answer file formats, for the tests: pure.
std::string EncodeHostRoutineRequest(const HostRoutineRequest& request);
bool DecodeHostRoutineRequest(const std::string& bytes, HostRoutineRequest* request);
