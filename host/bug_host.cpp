#include "host/bug_host.h"

#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "base/scoped_handle.h"
#include "logging/log.h"
#include "protocol/outbox.h"

namespace br_host {

namespace {

#define HOST_LOG_MODULE L"crashhost"

// Everything the filter needs, laid out at install time.
struct Prepared {
  bool installed = false;
  uint8_t* record = nullptr;  // VirtualAlloc'd: stays put and readable until we die
  uint32_t recordSize = 0;
  uint8_t* extRecord = nullptr;
  wchar_t* extendedText = nullptr;
  std::wstring reporterPath;
  std::vector<wchar_t> commandLine;
  bool passProcessHandle = true;
  DWORD waitLimitMs = 0;
  DWORD initThreadId = 0;
  uint32_t logRunId = 0;
  // The waiting reporter and what it was given (all inheritable, owned here).
  HANDLE waitingProcess = nullptr;
  DWORD waitingPid = 0;
  HANDLE waitingExitEvent = nullptr;
  HANDLE waitingCrashEvent = nullptr;
  HANDLE waitingSelf = nullptr;
  // Goes from 0 to 1 at the first crash and is not set back, so later crashes in this process
  // start no second reporter.
  volatile LONG reporting = 0;
  volatile DWORD reporterPid = 0;
  // Stays STILL_ACTIVE when the reporter releases the host and goes on running.
  volatile DWORD reporterExitCode = STILL_ACTIVE;
  volatile DWORD reportMs = 0;
};

Prepared& State() {
  static Prepared state;
  return state;
}

// What only the crashing thread itself can tell.
struct CrashCapture {
  // Points into the crashing thread's stack or dispatcher data, so it is good only while that
  // thread is held.
  EXCEPTION_POINTERS* pointers;
  DWORD threadId;
  // The TEB and stack bounds must be taken on the crashing thread; read on the worker, they would
  // describe the worker's stack.
  uint32_t teb;
  uint32_t stackBase;
  uint32_t stackLimit;
  // Written by the worker and read by ReportCrash only after the worker has ended.
  ReportOutcome outcome;
};

// Returns null when the allocation fails, which the installer checks after making its copies. The
// pages are not released, since the reporter is given their bare addresses.
uint8_t* CopyToPages(const void* bytes, size_t size) {
  void* pages = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (pages) std::memcpy(pages, bytes, size);
  return static_cast<uint8_t*>(pages);
}

std::wstring OwnExePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::wstring();
    // A result as long as the buffer means the path was cut off, so the buffer doubles from 260 to
    // 520 and on up to 33280 before giving up.
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    if (buffer.size() >= 32768) return std::wstring();
    buffer.resize(buffer.size() * 2);
  }
}

// The reporter given, or BugReport.exe beside this process's executable.
std::wstring ReporterPathOr(const std::wstring& given) {
  if (!given.empty()) return given;
  std::wstring exe = OwnExePath();
  size_t slash = exe.find_last_of(L'\\');
  return (slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1)) + L"BugReport.exe";
}

// Keeps the low 32 bits, which is the whole address in a 32-bit process; the TEB offsets used here
// assume one too.
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Completes the record laid out at installation. It normally runs on the worker, so everything
// about the crashed thread comes from the capture and not from the current thread.
void FillCrashFields(const CrashCapture& c) {
  Prepared& s = State();
  br::BugInfoBlock* r = reinterpret_cast<br::BugInfoBlock*>(s.record);
  r->dwStackBase = c.stackBase;
  r->dwStackLimit = c.stackLimit;
  r->dwProcessId = GetCurrentProcessId();
  r->dwInitThreadId = s.initThreadId;
  r->dwCrashThreadId = c.threadId;
  r->pTeb = c.teb;
  r->dwLogRunId = s.logRunId;
  // TEB+0x30 is the PEB pointer on 32-bit Windows.
  r->pPeb = c.teb ? *reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(c.teb) + 0x30) : 0;
  if (c.pointers && c.pointers->ExceptionRecord)
    std::memcpy(&r->ExceptionRecord, c.pointers->ExceptionRecord, sizeof(EXCEPTION_RECORD));
  if (c.pointers && c.pointers->ContextRecord)
    std::memcpy(&r->ContextRecord, c.pointers->ContextRecord, sizeof(CONTEXT));
  // These two are addresses in this process, so a reader elsewhere must fetch what they point to
  // while the process is still held.
  r->pExceptionPointers = Addr(c.pointers);
  r->pExtendedInfo = Addr(s.extendedText);
}

ReportOutcome StartAndWait(const CrashCapture& c) {
  Prepared& s = State();
  FillCrashFields(c);
  const DWORD code = c.pointers && c.pointers->ExceptionRecord
                         ? c.pointers->ExceptionRecord->ExceptionCode
                         : 0;

  // Inheritable handles keep their values in a child created with bInheritHandles = TRUE, so the
  // numbers printed on the command line are valid in the reporter.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  br::ScopedKernelHandle event(CreateEventW(&inherit, TRUE, FALSE, nullptr));
  if (!event) {
    Log(HOST_LOG_MODULE, L"CreateEvent failed, err=%lu", GetLastError());
    br::FlushLog();
    return ReportOutcome::kFailed;
  }
  // GetCurrentProcess returns a pseudo handle that means "myself" to whoever uses it, so the
  // reporter needs a real duplicate. Without passProcessHandle this stays empty, and the reporter
  // still gets the process id.
  br::ScopedKernelHandle self;
  if (s.passProcessHandle &&
      !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                       self.receive(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    Log(HOST_LOG_MODULE, L"DuplicateHandle of the process failed, err=%lu", GetLastError());
    br::FlushLog();
    return ReportOutcome::kFailed;
  }
  int n = swprintf(s.commandLine.data(), s.commandLine.size(), L"\"%ls\" /buginfo:%p:%p:%p:%lu",
                   s.reporterPath.c_str(), event.get(), self.get(), s.record,
                   GetCurrentProcessId());
  // A negative n means the first part failed to format, and there is then no valid place to append
  // at.
  if (n > 0 && s.extRecord)
    swprintf(s.commandLine.data() + n, s.commandLine.size() - n, L" /extinfo:%p", s.extRecord);

  Log(HOST_LOG_MODULE, L"crash 0x%08X in thread %lu, starting reporter: %s", code, c.threadId,
      s.commandLine.data());
  // Written out before the reporter starts, so the line is kept even if this process is ended
  // during the wait.
  br::FlushLog();

  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(s.reporterPath.c_str(), s.commandLine.data(), nullptr, nullptr, TRUE, 0,
                      nullptr, nullptr, &si, &pi)) {
    Log(HOST_LOG_MODULE, L"CreateProcess failed, path=%s, err=%lu", s.reporterPath.c_str(),
        GetLastError());
    br::FlushLog();
    return ReportOutcome::kStartFailed;
  }
  br::ScopedKernelHandle process(pi.hProcess);
  br::ScopedKernelHandle thread(pi.hThread);
  s.reporterPid = pi.dwProcessId;

  // The order matters: when both handles are signalled, the wait reports the lower index. A
  // reporter that signals and exits at once therefore counts as having released the host.
  HANDLE waits[2] = {event.get(), process.get()};
  DWORD w = WaitForMultipleObjects(2, waits, FALSE, s.waitLimitMs);
  DWORD exitCode = STILL_ACTIVE;
  if (GetExitCodeProcess(process.get(), &exitCode)) s.reporterExitCode = exitCode;
  ReportOutcome outcome = w == WAIT_OBJECT_0       ? ReportOutcome::kEventSignalled
                          : w == WAIT_OBJECT_0 + 1 ? ReportOutcome::kReporterExited
                                                   : ReportOutcome::kTimedOut;
  Log(HOST_LOG_MODULE, L"reporter pid %lu: %s", pi.dwProcessId,
      outcome == ReportOutcome::kEventSignalled   ? L"released us"
      : outcome == ReportOutcome::kReporterExited ? L"exited without releasing us"
                                                  : L"no answer within the time limit");
  br::FlushLog();
  return outcome;
}

// Crash path with a waiting reporter: copies into prepared memory, one event, one wait.
// Nothing here allocates or logs: the heap may be locked by any thread of ours.
ReportOutcome SignalWaitingReporter(const CrashCapture& c) {
  Prepared& s = State();
  FillCrashFields(c);
  s.reporterPid = s.waitingPid;
  if (!SetEvent(s.waitingCrashEvent)) return ReportOutcome::kFailed;
  HANDLE waits[2] = {s.waitingExitEvent, s.waitingProcess};
  const DWORD w = WaitForMultipleObjects(2, waits, FALSE, s.waitLimitMs);
  DWORD exitCode = STILL_ACTIVE;
  if (GetExitCodeProcess(s.waitingProcess, &exitCode)) s.reporterExitCode = exitCode;
  return w == WAIT_OBJECT_0       ? ReportOutcome::kEventSignalled
         : w == WAIT_OBJECT_0 + 1 ? ReportOutcome::kReporterExited
                                  : ReportOutcome::kTimedOut;
}

void CloseWaitingHandles(Prepared& s) {
  for (HANDLE* h : {&s.waitingProcess, &s.waitingExitEvent, &s.waitingCrashEvent, &s.waitingSelf}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
  s.waitingPid = 0;
}

// Starts the reporter at install time, waiting for our crash event. False (with one log
// line, nothing left open) when it cannot be started: the crash-time start remains.
bool StartWaitingReporter(Prepared& s) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  s.waitingExitEvent = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  s.waitingCrashEvent = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  if (!s.waitingExitEvent || !s.waitingCrashEvent ||
      (s.passProcessHandle && !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                                               &s.waitingSelf, 0, TRUE, DUPLICATE_SAME_ACCESS))) {
    Log(HOST_LOG_MODULE, L"waiting reporter not started: no events or process handle, err=%lu", GetLastError());
    CloseWaitingHandles(s);
    return false;
  }
  std::vector<wchar_t> commandLine(s.commandLine.size(), L'\0');
  int n = swprintf(commandLine.data(), commandLine.size(), L"\"%ls\" /buginfo:%p:%p:%p:%lu", s.reporterPath.c_str(),
                   s.waitingExitEvent, s.waitingSelf, s.record, GetCurrentProcessId());
  if (n > 0 && s.extRecord) {
    n += swprintf(commandLine.data() + n, commandLine.size() - n, L" /extinfo:%p", s.extRecord);
  }
  if (n > 0) swprintf(commandLine.data() + n, commandLine.size() - n, L" /waitcrash:%p", s.waitingCrashEvent);
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(s.reporterPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    Log(HOST_LOG_MODULE, L"waiting reporter not started, path=%s, err=%lu; it starts at a crash instead",
        s.reporterPath.c_str(), GetLastError());
    CloseWaitingHandles(s);
    return false;
  }
  CloseHandle(pi.hThread);
  s.waitingProcess = pi.hProcess;
  s.waitingPid = pi.dwProcessId;
  return true;
}

bool WaitingReporterAlive(const Prepared& s) {
  return s.waitingProcess && WaitForSingleObject(s.waitingProcess, 0) == WAIT_TIMEOUT;
}

DWORD WINAPI ReportThread(void* param) {
  CrashCapture* c = static_cast<CrashCapture*>(param);
  c->outcome = StartAndWait(*c);
  return 0;
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers) {
  ReportCrash(pointers);
  // Ends the process without the system's error dialog, whatever the outcome of the report was.
  return EXCEPTION_EXECUTE_HANDLER;
}

// Turns the end of an uncaught C++ exception into a Windows exception, so it reaches CrashFilter
// with a context to report. A terminate handler must not return, so the lines after the raise
// close that path should the raise come back.
[[noreturn]] void UncaughtCppException() {
  RaiseException(kUncaughtCppExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  for (;;) Sleep(INFINITE);
}

}  // namespace

// Stores the library's path and the routine's offset in it, which hold wherever the library is
// loaded: a routine at 0x10001234 in a module at 0x10000000 gives 0x1234. On failure the record is
// left unchanged. Call it before InstallCrashReporter, which takes a copy of the settings.
bool NameLogCollectionRoutine(RecordSettings* record, HMODULE library, const char* exportName) {
  if (!record || !library || !exportName) return false;
  FARPROC routine = GetProcAddress(library, exportName);
  if (!routine) {
    Log(HOST_LOG_MODULE, L"log-collection routine %S not exported", exportName);
    return false;
  }
  wchar_t path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(library, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut off.
  if (length == 0 || length >= MAX_PATH) {
    Log(HOST_LOG_MODULE, L"log-collection library path not known, err=%lu", GetLastError());
    return false;
  }
  record->logDllPath.assign(path, length);
  record->getLogInfoOff = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine) -
                                                reinterpret_cast<uintptr_t>(library));
  return true;
}

bool InstallCrashReporter(const ReporterSettings& settings) {
  Prepared& s = State();
  if (s.installed) return true;
  RecordSettings record = settings.record;
  if (record.exePath.empty()) record.exePath = OwnExePath();
  std::vector<uint8_t> image = LayoutBugInfo(record);
  if (image.empty()) {
    Log(HOST_LOG_MODULE, L"crash record does not fit the reporter's limit");
    return false;
  }
  s.record = CopyToPages(image.data(), image.size());
  s.recordSize = static_cast<uint32_t>(image.size());
  if (settings.withExtInfo) {
    std::vector<uint8_t> ext = LayoutExtInfo(settings.ext1, settings.ext2, settings.ext3);
    if (ext.empty()) {
      Log(HOST_LOG_MODULE, L"ext record does not fit the reporter's limit");
      return false;
    }
    s.extRecord = CopyToPages(ext.data(), ext.size());
  }
  if (!settings.extendedInfo.empty()) {
    s.extendedText = reinterpret_cast<wchar_t*>(CopyToPages(
        settings.extendedInfo.c_str(), (settings.extendedInfo.size() + 1) * sizeof(wchar_t)));
  }
  if (!s.record || (settings.withExtInfo && !s.extRecord) ||
      (!settings.extendedInfo.empty() && !s.extendedText)) {
    Log(HOST_LOG_MODULE, L"VirtualAlloc for the crash record failed, err=%lu", GetLastError());
    return false;
  }
  s.reporterPath = ReporterPathOr(settings.reporterPath);
  s.commandLine.assign(s.reporterPath.size() + 160, L'\0');
  s.passProcessHandle = settings.passProcessHandle;
  s.waitLimitMs = settings.waitLimitMs;
  s.initThreadId = GetCurrentThreadId();
  // Builds the log writer now (its window, path and rotation), not in a dying process.
  s.logRunId = br::GetLogRunId();
  // Room on this thread's stack for the filter after a stack overflow.
  ULONG guarantee = 64 * 1024;
  if (!SetThreadStackGuarantee(&guarantee))
    Log(HOST_LOG_MODULE, L"SetThreadStackGuarantee failed, err=%lu", GetLastError());
  if (settings.waitingReporter) StartWaitingReporter(s);
  s.installed = true;
  SetUnhandledExceptionFilter(CrashFilter);
  std::set_terminate(UncaughtCppException);
  return true;
}

ReportOutcome ReportCrash(EXCEPTION_POINTERS* pointers) {
  Prepared& s = State();
  if (!s.installed) return ReportOutcome::kNotInstalled;
  if (InterlockedExchange(&s.reporting, 1) != 0) {
    // The first crash's report is on its way; dying now would end it.
    Sleep(s.waitLimitMs);
    return ReportOutcome::kAlreadyReporting;
  }
  // Static, not on this stack: a worker that outlives our wait may still use it.
  static CrashCapture capture = {};
  capture.pointers = pointers;
  capture.threadId = GetCurrentThreadId();
  // fs:[0x18] is the TEB's own address on 32-bit Windows.
  NT_TIB* tib = nullptr;
  __asm__("movl %%fs:0x18, %0" : "=r"(tib));
  capture.teb = Addr(tib->Self);
  capture.stackBase = Addr(tib->StackBase);
  capture.stackLimit = Addr(tib->StackLimit);
  capture.outcome = ReportOutcome::kFailed;
  const DWORD start = GetTickCount();
  struct Timing {  // how long the host was held, whichever way the report ends
    DWORD start;
    ~Timing() { State().reportMs = GetTickCount() - start; }
  } timing{start};

  if (WaitingReporterAlive(s)) {
    capture.outcome = SignalWaitingReporter(capture);
    return capture.outcome;
  }
  // A fresh stack: after a stack overflow this thread has almost none left.
  HANDLE worker = CreateThread(nullptr, 256 * 1024, ReportThread, &capture,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!worker) {
    capture.outcome = StartAndWait(capture);
    return capture.outcome;
  }
  br::ScopedKernelHandle workerHandle(worker);
  // The worker's own wait is bounded by waitLimitMs; give it a margin, without wrapping.
  const DWORD margin = 10000;
  const DWORD workerLimit =
      s.waitLimitMs > INFINITE - 1 - margin ? INFINITE - 1 : s.waitLimitMs + margin;
  if (WaitForSingleObject(worker, workerLimit) != WAIT_OBJECT_0) {
    Log(HOST_LOG_MODULE, L"report thread did not finish in time");
    br::FlushLog();
    return ReportOutcome::kTimedOut;
  }
  return capture.outcome;
}

const br::BugInfoBlock* PreparedBugInfo() {
  return reinterpret_cast<const br::BugInfoBlock*>(State().record);
}
const br::ExtInfoBlock* PreparedExtInfo() {
  return reinterpret_cast<const br::ExtInfoBlock*>(State().extRecord);
}
const wchar_t* PreparedExtendedInfo() { return State().extendedText; }
DWORD WaitingReporterProcessId() { return WaitingReporterAlive(State()) ? State().waitingPid : 0; }
DWORD LastReporterProcessId() { return State().reporterPid; }
DWORD LastReporterExitCode() { return State().reporterExitCode; }
DWORD LastReportMilliseconds() { return State().reportMs; }

}  // namespace br_host

namespace br_host {

bool SendPendingReports(const std::wstring& reporterPath) {
  WIN32_FIND_DATAW found;
  br::ScopedFindHandle find(FindFirstFileW((Outbox::DefaultDir() + L"*.msg").c_str(), &found));
  if (!find) return false;
  const std::wstring path = ReporterPathOr(reporterPath);
  std::wstring commandLine = L"\"" + path + L"\" /sendpending";
  STARTUPINFOW si = {sizeof(si)};
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    Log(HOST_LOG_MODULE, L"CreateProcess for /sendpending failed, path=%s, err=%lu", path.c_str(),
        GetLastError());
    return false;
  }
  // Not waited for: it sends in the background and ends by itself.
  br::ScopedKernelHandle process(pi.hProcess), thread(pi.hThread);
  return true;
}

}  // namespace br_host
