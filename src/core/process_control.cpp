#include "core/process_control.h"

#include <cwchar>
#include <vector>

#include "core/bug_report_info.h"
#include "core/persistent_state.h"
#include "base/scoped_handle.h"
#include "logging/log.h"

namespace {

using ProcessCallFn = LONG(NTAPI*)(HANDLE);

// NtSuspendProcess / NtResumeProcess: one call stops or starts every thread, those
// started in between included, which a loop over a thread snapshot cannot promise.
ProcessCallFn NtProcessCall(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll ? reinterpret_cast<ProcessCallFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)))
               : nullptr;
}

}  // namespace

bool ProcessSuspension::Suspend(HANDLE process) {
  Resume();
  if (!process || GetProcessId(process) == GetCurrentProcessId()) {
    Log(BR_LOG_MODULE, L"crash process not suspended: handle %p is none or the reporter's own",
        process);
    return false;
  }
  static const ProcessCallFn suspend = NtProcessCall("NtSuspendProcess");
  HANDLE own = nullptr;
  if (!suspend ||
      !DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &own,
                       PROCESS_SUSPEND_RESUME | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
    Log(BR_LOG_MODULE, L"crash process not suspended: DuplicateHandle failed, err=%lu",
        GetLastError());
    return false;
  }
  const LONG status = suspend(own);
  if (status < 0) {
    Log(BR_LOG_MODULE, L"crash process not suspended: NtSuspendProcess failed, status=%08X",
        static_cast<unsigned>(status));
    CloseHandle(own);
    return false;
  }
  process_ = own;
  return true;
}

void ProcessSuspension::Resume() {
  if (!process_) return;
  static const ProcessCallFn resume = NtProcessCall("NtResumeProcess");
  const LONG status = resume ? resume(process_) : -1;
  if (status < 0) {
    Log(BR_LOG_MODULE, L"crash process not resumed: NtResumeProcess failed, status=%08X",
        static_cast<unsigned>(status));
  }
  CloseHandle(process_);
  process_ = nullptr;
}

HostCrashWait WaitForHostCrash(int argc, wchar_t** argv) {
  void* event = nullptr;
  unsigned long pid = 0;
  bool waiting = false;
  for (int i = 1; i < argc && argv && argv[i]; ++i) {
    void* handles[3] = {};
    if (wcsncmp(argv[i], L"/waitcrash:", 11) == 0) {
      waiting = true;  // an unreadable value leaves a null handle, which is refused
      swscanf(argv[i] + 11, L"%p", &event);
    } else if (wcsncmp(argv[i], L"/buginfo:", 9) == 0) {
      swscanf(argv[i] + 9, L"%p:%p:%p:%lu", &handles[0], &handles[1], &handles[2], &pid);
    }
  }
  if (!waiting) return HostCrashWait::kNotWaiting;
  const wchar_t* refusal = ExitEventRefusal(static_cast<HANDLE>(event));
  if (refusal) {
    Log(BR_LOG_MODULE, L"Crash event refused (%s), hEvent=%p", refusal, event);
    return HostCrashWait::kRefused;
  }
  br::ScopedKernelHandle host(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!host) {
    Log(BR_LOG_MODULE, L"waiting for a crash: OpenProcess of host %lu failed, err=%lu", pid, GetLastError());
    return HostCrashWait::kRefused;
  }
  // The event is the host's, inherited: used, never closed here.
  HANDLE waits[2] = {static_cast<HANDLE>(event), host.get()};
  constexpr DWORD kSingleWaitMs = 600000;
  for (;;) {
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, kSingleWaitMs);
    if (w == WAIT_OBJECT_0) return HostCrashWait::kCrashed;
    if (w == WAIT_OBJECT_0 + 1) return HostCrashWait::kHostEnded;
    if (w != WAIT_TIMEOUT) {
      Log(BR_LOG_MODULE, L"waiting for a crash: WaitForMultipleObjects failed, err=%lu", GetLastError());
      return HostCrashWait::kRefused;
    }
  }
}

bool ReleaseCrashProcess(HANDLE exitEvent, HANDLE process, DWORD timeoutMs) {
  // Everything up to here (the artefacts, any refusal of what the host handed us) is
  // on disk before the host is let go and whatever follows can end this run.
  br::FlushLog();
  if (exitEvent && !SetEvent(exitEvent)) {
    Log(BR_LOG_MODULE, L"SetEvent on the exit event failed (%ld)", static_cast<long>(GetLastError()));
  }
  if (!process) return false;
  return WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
}

bool EndCrashProcess(HANDLE process) {
  DWORD exitCode = 0;
  if (process && GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE) {
    Log(BR_LOG_MODULE, L"terminate crash process");
    // On disk before the process goes, whichever process that turns out to be.
    br::FlushLog();
    if (!TerminateProcess(process, kCrashProcessExitCode)) {
      Log(BR_LOG_MODULE, L"TerminateProcess failed (%ld)", static_cast<long>(GetLastError()));
    }
    return true;
  }
  Log(BR_LOG_MODULE, L"crash process has exited");
  return true;
}

bool EndCrashProcess() { return EndCrashProcess(CBugReportInfo::Instance().CrashProcess()); }

bool RestartCrashProcess(const std::wstring& path, const std::wstring& commandLine) {
  STARTUPINFOW startup = {};
  static_assert(sizeof(startup) == 68, "32-bit start-up information block");
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  // CreateProcessW may write into the command line, so it gets its own copy.
  std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
  cmd.push_back(L'\0');
  PROCESS_INFORMATION info = {};
  if (path.empty() || !CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &startup, &info)) {
    Log(L"BugReport", L"CBugReportInfo::RestartCrashProcess Fail!");
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

bool RestartedRecently(ULONGLONG lastFileTime, ULONGLONG nowFileTime) {
  constexpr ULONGLONG kTicksPerMs = 10000;
  return lastFileTime <= nowFileTime && nowFileTime - lastFileTime < kRestartGuardMs * kTicksPerMs;
}

bool RestartCrashProcess() {
  CBugReportInfo& info = CBugReportInfo::Instance();
  const std::wstring appName = info.GetAppName();
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG nowTicks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  ULONGLONG last = 0;
  if (ReadLastRestartTime(appName, &last) && RestartedRecently(last, nowTicks)) {
    Log(BR_LOG_MODULE, L"not restarting %s: the reporter restarted it %lu ms ago", appName.c_str(),
        static_cast<unsigned long>((nowTicks - last) / 10000));
    return false;
  }
  if (!RestartCrashProcess(info.GetRestartPath(), info.GetRestartCmdLine())) return false;
  WriteLastRestartTime(appName, nowTicks);
  return true;
}
