// The report run that follows a successful start-up (CBugReportInfo::Initialize).
//
// Main thread only, once per process, after Initialize() returned true.
#pragma once

#include <windows.h>

#include <string>

#include "base/scoped_handle.h"

// Longest wait for the full dump in silent mode; a slower dump goes on in the
// background and the crashed process is released anyway.
constexpr DWORD kSilentFullDumpWaitMs = 30000;
// A full dump still running when the run is over is given this much more before the
// process exits: its thread reads the crash context, which exit tears down. Once the
// crashed process is gone the dump fails within milliseconds, so this is rarely used.
constexpr DWORD kFullDumpExitWaitMs = 5000;

// Silent mode's full dump: runs it on its own thread and waits at most `waitMs`. A dump
// that takes longer goes on in the background and its thread is returned (else empty).
br::ScopedKernelHandle WriteFullDumpSilently(DWORD waitMs);
// The full dump with a window: shows the progress window (its text BR_DMPING and a
// line break, with $AppCallName$ replaced by `appCallName`), which starts the dump and
// closes when it is done or when the user closes it. A window closed early goes at
// once, but the call still waits for the dump, at most kFullDumpTimeLimitMs, so the host
// is not released under it. Returns the dump's thread when it still runs then (else
// empty).
br::ScopedKernelHandle ShowFullDumpProgress(const std::wstring& appCallName);
// Gives a full dump still running at the end of the run `waitMs` more to finish, so
// that exit does not tear the crash context down under it (or cut its file short).
void JoinLateFullDump(const br::ScopedKernelHandle& thread, DWORD waitMs);

// What the run gives the messages of earlier runs that wait in the outbox: they are
// sent on a thread of their own beside this crash's report, and the run waits for
// them at its end only this much longer.
constexpr DWORD kPendingBudgetMs = 20000;
constexpr DWORD kPendingJoinMs = 5000;
// The "/sendpending" run (started by the host at start-up): only the outbox.
constexpr DWORD kSendPendingBudgetMs = 120000;

// The "/sendpending" run: sends what waits in the outbox, oldest first, within
// kSendPendingBudgetMs. Always 0 (the exit code).
int SendPendingReports();

// Handles one loaded crash from the first report to the restart of the host.
// Always true: every failing step is logged and the run goes on.
bool RunReport();
