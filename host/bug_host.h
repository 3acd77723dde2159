// What a host application links to have its crashes reported.
//
// At start-up the host calls InstallCrashReporter() once with what is known before
// any crash (names, paths, version, options). Two ways to meet a crash:
//
// Waiting reporter (the default): InstallCrashReporter lays out the record, creates
// the inheritable exit and crash events and starts the reporter at once with
//   "<reporter>" /buginfo:<event>:<process>:<record>:<pid> [/extinfo:<ext record>]
//                /waitcrash:<crash event>
// The reporter waits for the crash event and ends by itself when this process ends
// without a crash. On a crash the filter only fills the record's crash fields (copies
// into prepared memory), signals the crash event and waits for the exit event or the
// reporter's end, within the time limit: no heap, no lock another thread may hold, no
// log line (what happened is kept in prepared memory, see LastReporter* below).
//
// Reporter started at crash time (the fallback: waitingReporter false, or the waiting
// reporter could not be started or has ended before the crash): on a crash the filter
// creates an inheritable exit event, logs the crash and flushes the host's log, starts
// the reporter with the command line above without "/waitcrash:", on a fresh thread so
// that a stack overflow still leaves room, and waits the same way. Starting a process
// takes the process heap's lock, so a crash while another thread holds it waits out
// the time limit on this path.
//
// Either way the record stays readable meanwhile and carries the log's run id.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "host/record_layout.h"

namespace br_host {

struct ReporterSettings {
  RecordSettings record;        // exePath empty: this process's executable
  std::wstring reporterPath;    // empty: BugReport.exe beside this process's executable
  std::wstring extendedInfo;    // empty: pExtendedInfo is 0
  bool withExtInfo = false;     // pass an ExtInfoBlock with the three values below
  uint32_t ext1 = 0;
  uint32_t ext2 = 0;
  std::wstring ext3;
  bool passProcessHandle = true;  // false: pass 0, the reporter opens us by process id
  DWORD waitLimitMs = 180000;     // longest wait for the reporter
  bool waitingReporter = true;    // start the reporter at install time (see above)
};

enum class ReportOutcome {
  kNotInstalled,     // InstallCrashReporter() was not called or failed
  kFailed,           // the event or the process handle could not be made
  kStartFailed,      // the reporter could not be started
  kEventSignalled,   // the reporter released us
  kReporterExited,   // the reporter ended without signalling
  kTimedOut,         // neither within waitLimitMs
  kAlreadyReporting, // another thread's crash is being reported
};

// Prepares the record, starts the waiting reporter (when asked for; a failure there
// leaves the crash-time start, with one log line) and installs the filter (and a
// terminate handler that turns an uncaught C++ exception into a structured one the
// filter sees). False, with one log line, when the record cannot be laid out. Call
// once, from the initial thread: its id becomes dwInitThreadId.
bool InstallCrashReporter(const ReporterSettings& settings);

// Names a routine exported by `library` (loaded in this process) as the record's
// log-collection routine: the library's full path and the routine's offset from its
// load address. The reporter then calls it, instead of packing the files itself, as
//   BOOL __stdcall Routine(BugInfoBlock* record, const char* callStack,
//                          const char* empty, const wchar_t* miniDumpPath,
//                          const wchar_t* reportTextPath, void** bytes,
//                          DWORD* length, DWORD reserved);
// and sends the bytes it returns as the detail package (the memory stays the
// library's). False, changing nothing, when the export is missing or the path does
// not fit the record.
bool NameLogCollectionRoutine(RecordSettings* record, HMODULE library, const char* exportName);

// Reports that earlier crashes could not deliver wait in the reporter's outbox
// (%TEMP%\Velmora\Outbox\). Called once at start-up, this starts the reporter
// (reporterPath, or BugReport.exe beside this process's executable) with
// "/sendpending" when the outbox holds any, and returns at once: the reporter sends
// them and ends by itself. True when it was started; false when nothing waits or the
// start failed (logged).
bool SendPendingReports(const std::wstring& reporterPath = std::wstring());

// The filter's work, for hosts that keep a filter of their own. Once per process;
// a second crashing thread gets kAlreadyReporting after waiting the time limit.
ReportOutcome ReportCrash(EXCEPTION_POINTERS* pointers);

// Where the records of the last (or coming) report lie in this process, for tests.
const br::BugInfoBlock* PreparedBugInfo();
const br::ExtInfoBlock* PreparedExtInfo();
const wchar_t* PreparedExtendedInfo();
// The process id of the waiting reporter, 0 when there is none (not asked for, not
// started, or ended).
DWORD WaitingReporterProcessId();
// The reporter's process id of the last report; 0 before one was started.
DWORD LastReporterProcessId();
// The reporter's exit code when the wait ended (STILL_ACTIVE while it runs on).
DWORD LastReporterExitCode();
// Milliseconds from the crash to the end of the wait of the last report.
DWORD LastReportMilliseconds();

// Exception code raised for an uncaught C++ exception.
constexpr DWORD kUncaughtCppExceptionCode = 0xE06D7363;

}  // namespace br_host
