// The three operations on the crashed host process: releasing it through its exit
// event, ending it when it stays, and starting the host again at the end of a run.
//
// The overloads without handles work on the crash context (CBugReportInfo); the
// others take what they need so they can be driven directly. Handles passed in stay
// owned by the caller. Main thread (the report dialog's timer calls EndCrashProcess).
#pragma once

#include <windows.h>

#include <string>

// Holds every thread of another process suspended for as long as the object lives (or
// until Resume), so what is read out of it describes one moment. The process's
// suspension count is taken as a whole (threads it starts meanwhile stay stopped too).
// Works on a handle of its own, so the caller's may close first. Not copyable; any
// thread, one at a time.
class ProcessSuspension {
 public:
  ProcessSuspension() = default;
  ~ProcessSuspension() { Resume(); }
  ProcessSuspension(const ProcessSuspension&) = delete;
  ProcessSuspension& operator=(const ProcessSuspension&) = delete;

  // Suspends `process` (after resuming whatever this object held before). False with
  // one log line when the handle is null, names this process (a reporter that stops
  // itself never resumes), or the system refuses.
  bool Suspend(HANDLE process);
  // Resumes what Suspend stopped, once; nothing when nothing is held. One log line
  // when the system refuses.
  void Resume();
  bool suspended() const { return process_ != nullptr; }

 private:
  HANDLE process_ = nullptr;
};

// The waiting mode: a host may start the reporter before any crash, with
// "/waitcrash:<crash event>" beside its "/buginfo:<event>:<process>:<record>:<pid>".
// The reporter then waits until the host signals the crash event (the run goes on as
// if started at that moment) or ends without a crash.
enum class HostCrashWait {
  kNotWaiting,  // no "/waitcrash:": started at the crash
  kCrashed,     // the crash event was signalled
  kHostEnded,   // the host ended without a crash: nothing to report
  kRefused,     // the handle is no event or the host cannot be found (one log line)
};
// Waits as the arguments ask (argv[0] is the program). The wait lasts as long as the
// host: each single wait is bounded and followed by the next.
HostCrashWait WaitForHostCrash(int argc, wchar_t** argv);

// Exit code the crashed process gets when the reporter has to end it.
constexpr UINT kCrashProcessExitCode = 123;
// How long the crashed process gets to leave after its event was signalled.
constexpr DWORD kCrashProcessExitWaitMs = 3000;

// Writes the queued log lines to disk, signals exitEvent (when set) and waits at most
// timeoutMs for process (when set). True when the process has ended within the time.
bool ReleaseCrashProcess(HANDLE exitEvent, HANDLE process, DWORD timeoutMs);

// Ends process with kCrashProcessExitCode when it is still running; a null handle or
// a failing GetExitCodeProcess counts as "has exited". Always true.
bool EndCrashProcess(HANDLE process);
bool EndCrashProcess();

// Starts path with commandLine (SW_SHOWNORMAL, no handle inheritance, this process's
// environment and current directory) and closes the new handles at once. False (with
// one log line) when the process could not be created.
bool RestartCrashProcess(const std::wstring& path, const std::wstring& commandLine);
bool RestartCrashProcess();

// A host that crashes during its start would be restarted for ever (crash, report,
// restart, crash). RestartCrashProcess() above therefore does not restart an
// application that the reporter itself restarted less than kRestartGuardMs ago (its
// own time stamp under the application's registry key) and logs why; after a
// restart it stamps the time.
constexpr ULONGLONG kRestartGuardMs = 60000;
// Whether a restart stamped at lastFileTime is less than kRestartGuardMs before
// nowFileTime (FILETIME units). A stamp in the future (the clock was put back) does
// not hold a restart back. Pure.
bool RestartedRecently(ULONGLONG lastFileTime, ULONGLONG nowFileTime);
