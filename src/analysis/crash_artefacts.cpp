#include "analysis/crash_artefacts.h"

#include <process.h>

#include <atomic>
#include <cwchar>
#include <mutex>
#include <string>

#include "analysis/loader_list.h"
#include "analysis/stack_bounds.h"
#include "analysis/stack_walk.h"
#include "analysis/report_text.h"
#include "analysis/symbol_engine.h"
#include "analysis/target_process.h"
#include "core/report_files.h"
#include "core/bug_report_info.h"
#include "core/persistent_state.h"
#include "core/remote_read.h"
#include "base/scoped_handle.h"
#include "logging/log.h"

namespace {

constexpr DWORD kTibStackBaseOffset = 4;
constexpr DWORD kTibStackLimitOffset = 8;

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);

std::mutex g_timingLock;
CrashArtefactTimings g_lastTimings;

bool WriteTibWord(HANDLE process, DWORD address, DWORD value) {
  SIZE_T written = 0;
  if (!WriteProcessMemory(process, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(address)),
                          &value, sizeof(value), &written) ||
      written != sizeof(value)) {
    Log(BR_LOG_MODULE, L"WriteProcessMemory to TIB at 0x%08X failed (%ld)", address,
        static_cast<long>(GetLastError()));
    return false;
  }
  return true;
}

// Address 0 is never a pointer the host meant.
bool ReadExact(HANDLE process, uint32_t address, void* buffer, SIZE_T size) {
  return address != 0 && br::ReadRemoteExact(process, address, buffer, size);
}

MiniDumpWriteDumpFn FindMiniDumpWriteDump() {
  HMODULE dbghelp = GetModuleHandleW(L"dbghelp");
  if (!dbghelp) {
    // Not imported by this build of the program: take the system's copy, never one
    // found beside the program or in the current directory.
    wchar_t path[MAX_PATH] = {};
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length > 0 && length < MAX_PATH - 16) {
      wcscat(path, L"\\dbghelp.dll");
      dbghelp = LoadLibraryW(path);  // kept for the life of the process
    }
  }
  if (!dbghelp) return nullptr;
  return reinterpret_cast<MiniDumpWriteDumpFn>(
      reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
}

class StageClock {
 public:
  StageClock() {
    QueryPerformanceFrequency(&frequency_);
    QueryPerformanceCounter(&last_);
  }
  // Milliseconds since the previous call (or construction).
  double Lap() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    double ms = frequency_.QuadPart
                    ? static_cast<double>(now.QuadPart - last_.QuadPart) * 1000.0 /
                          static_cast<double>(frequency_.QuadPart)
                    : 0.0;
    last_ = now;
    return ms;
  }

 private:
  LARGE_INTEGER frequency_{};
  LARGE_INTEGER last_{};
};

// One dump on its own thread. Shared by the caller and the thread: whichever lets go
// last frees it, so a caller that stops waiting leaves nothing dangling.
struct DumpJob {
  std::atomic<int> refs{2};
  MiniDumpWriteDumpFn writeDump = nullptr;
  HANDLE process = nullptr;  // our own duplicate (or the caller's handle, not closed)
  bool ownsProcess = false;
  DWORD processId = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD type = 0;
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  // Copies of the exception pointers' targets when they are ours rather than the
  // crashed process's: an abandoned dump may read them after the caller has returned.
  EXCEPTION_RECORD recordCopy = {};
  CONTEXT contextCopy = {};
  EXCEPTION_POINTERS pointersCopy = {};
  BOOL result = FALSE;
  DWORD error = 0;

  void Release() {
    if (refs.fetch_sub(1) != 1) return;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (ownsProcess) CloseHandle(process);
    delete this;
  }
};

// The TEB of the crashed thread as the system knows it, 0 when the thread cannot be
// opened or is not one of the crashed process's.
uint32_t CrashedThreadTeb(HANDLE process, DWORD threadId, WORD fsSelector) {
  br::ScopedKernelHandle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId));
  if (!thread) {
    Log(BR_LOG_MODULE, L"OpenThread of crashed thread [%lu] failed, err=%lu",
        static_cast<unsigned long>(threadId), GetLastError());
    return 0;
  }
  if (GetProcessIdOfThread(thread.get()) != GetProcessId(process)) {
    Log(BR_LOG_MODULE, L"crashed thread [%lu] is not one of the crashed process",
        static_cast<unsigned long>(threadId));
    return 0;
  }
  return br::FindThreadTeb(process, thread.get(), fsSelector, br::ReadMemoryFunc());
}

unsigned __stdcall DumpThread(void* argument) {
  DumpJob* job = static_cast<DumpJob*>(argument);
  job->result = job->writeDump(job->process, job->processId, job->file,
                               static_cast<MINIDUMP_TYPE>(job->type), &job->exception, nullptr,
                               nullptr);
  job->error = job->result ? 0 : GetLastError();
  // The turn the caller took for us; kept until here even when the caller stopped
  // waiting, so nothing else enters the engine while this call is still inside it.
  br::ReleaseSymbolEngine();
  // The file is complete once closed; the caller reads it right after our end.
  CloseHandle(job->file);
  job->file = INVALID_HANDLE_VALUE;
  job->Release();
  return 0;
}

unsigned __stdcall FullDumpThread(void* argument) {
  HWND window = static_cast<HWND>(argument);
  if (!CBugReportInfo::Instance().WriteDump(kDumpTypeFull)) Log(BR_LOG_MODULE, L"full dmp fail");
  if (window) PostMessageW(window, WM_CLOSE, 0, 0);
  return 0;
}

}  // namespace

bool TebStackPatch::Apply(HANDLE process, DWORD teb, DWORD stackBase, DWORD stackLimit) {
  Restore();
  if (!process || !teb) return false;
  DWORD base = br::ReadRemoteDword(process, teb, kTibStackBaseOffset).value;
  DWORD limit = br::ReadRemoteDword(process, teb, kTibStackLimitOffset).value;
  if (base == 0 || limit == 0) return false;
  process_ = process;
  teb_ = teb;
  savedBase_ = base;
  savedLimit_ = limit;
  // Restored even when only one of the words could be written: writing back the
  // values just read is harmless.
  patched_ = true;
  WriteTibWord(process, teb + kTibStackBaseOffset, stackBase);
  WriteTibWord(process, teb + kTibStackLimitOffset, stackLimit);
  return true;
}

void TebStackPatch::Restore() {
  if (!patched_) return;
  patched_ = false;
  WriteTibWord(process_, teb_ + kTibStackBaseOffset, savedBase_);
  WriteTibWord(process_, teb_ + kTibStackLimitOffset, savedLimit_);
}

bool ExceptionPointersUsable(HANDLE process, uint32_t address) {
  uint32_t pointers[2] = {};
  if (!ReadExact(process, address, pointers, sizeof(pointers))) return false;
  EXCEPTION_RECORD record;
  uint8_t context[sizeof(CONTEXT)];
  return ReadExact(process, pointers[0], &record, sizeof(record)) &&
         record.NumberParameters <= EXCEPTION_MAXIMUM_PARAMETERS &&
         ReadExact(process, pointers[1], context, sizeof(context));
}

CrashArtefactTimings GetLastCrashArtefactTimings() {
  std::lock_guard<std::mutex> guard(g_timingLock);
  return g_lastTimings;
}

bool WriteMiniDumpFile(const wchar_t* path, MINIDUMP_EXCEPTION_INFORMATION* exceptionInformation,
                       DWORD processId, HANDLE process, DWORD type, DWORD timeLimitMs) {
  Log(BR_LOG_MODULE, L"开始创建dump文件, file=%s, type=%lu", path ? path : L"(null)",
      static_cast<unsigned long>(type));
  if (!path || !exceptionInformation) {
    Log(BR_LOG_MODULE, L"Invalid parameters, file=%s, exceptioninfo=%p", path ? path : L"(null)",
        exceptionInformation);
    return false;
  }
  MiniDumpWriteDumpFn writeDump = FindMiniDumpWriteDump();
  if (!writeDump) {
    Log(BR_LOG_MODULE, L"GetProcAddress of MiniDumpWriteDump failed (%ld)",
        static_cast<long>(GetLastError()));
    return false;
  }
  // The wait for the engine counts against the dump's own limit.
  const DWORD start = GetTickCount();
  if (!br::AcquireSymbolEngine(timeLimitMs)) {
    Log(BR_LOG_MODULE, L"symbol engine still busy after %lu ms (an abandoned dump), dump not written, file=%s",
        static_cast<unsigned long>(timeLimitMs), path);
    return false;
  }
  br::SymbolEngineHandOff engine;
  DeleteFileW(path);
  br::ScopedFileHandle file(CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    Log(BR_LOG_MODULE, L"Create empty dump file failed (%ld)", static_cast<long>(GetLastError()));
    return false;
  }
  DumpJob* job = new DumpJob;
  job->writeDump = writeDump;
  job->processId = processId;
  job->type = type;
  job->exception = *exceptionInformation;
  if (!job->exception.ClientPointers && job->exception.ExceptionPointers) {
    const EXCEPTION_POINTERS& given = *job->exception.ExceptionPointers;
    if (given.ExceptionRecord) job->recordCopy = *given.ExceptionRecord;
    if (given.ContextRecord) job->contextCopy = *given.ContextRecord;
    job->pointersCopy.ExceptionRecord = given.ExceptionRecord ? &job->recordCopy : nullptr;
    job->pointersCopy.ContextRecord = given.ContextRecord ? &job->contextCopy : nullptr;
    job->exception.ExceptionPointers = &job->pointersCopy;
  }
  job->file = file.release();
  // A handle of the job's own: an abandoned dump may outlive the caller's handle.
  job->ownsProcess = process != nullptr &&
                     DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(),
                                     &job->process, 0, FALSE, DUPLICATE_SAME_ACCESS);
  if (!job->ownsProcess) job->process = process;
  uintptr_t thread = _beginthreadex(nullptr, 0, DumpThread, job, 0, nullptr);
  if (thread == 0) {
    Log(BR_LOG_MODULE, L"MiniDumpWriteDump failed (%ld)", static_cast<long>(GetLastError()));
    job->Release();
    job->Release();
    return false;
  }
  engine.HandOff();  // the dump thread gives the turn back
  br::ScopedKernelHandle worker(reinterpret_cast<HANDLE>(thread));
  const DWORD waited = GetTickCount() - start;
  if (WaitForSingleObject(worker.get(), waited < timeLimitMs ? timeLimitMs - waited : 0) != WAIT_OBJECT_0) {
    Log(BR_LOG_MODULE, L"MiniDumpWriteDump not done after %lu ms, abandoned, file=%s",
        static_cast<unsigned long>(timeLimitMs), path);
    job->Release();
    return false;
  }
  const BOOL ok = job->result;
  if (!ok) Log(BR_LOG_MODULE, L"MiniDumpWriteDump failed (%ld)", static_cast<long>(job->error));
  job->Release();
  return ok != FALSE;
}

bool CBugReportInfo::WriteDump(DWORD type) {
  br::TargetProcess target(CrashProcess());
  return br::WriteCrashDump(*this, target, type);
}

bool br::WriteCrashDump(CBugReportInfo& crash, TargetProcess& target, DWORD type) {
  const br::BugInfoBlock* record = crash.BugInfo();
  if (!record) {
    Log(BR_LOG_MODULE, L"WriteDump: no crash record loaded");
    return false;
  }
  if (type == kDumpTypeFull) SetFullDumpRequest(0, std::wstring(), crash.GetAppName());
  std::wstring path = GetDumpFileName(type);
  // The dump writer enumerates the modules through the process's loader list without a
  // bound; a list that never leads back to its head would keep it going for ever.
  if (target.Modules().state == br::LoaderListState::kEndless) {
    Log(BR_LOG_MODULE,
        L"Loader list of the crashed process does not close within %u entries, dump not "
        L"written, file=%s",
        static_cast<unsigned>(br::kMaxLoaderEntries), path.c_str());
    return false;
  }
  MINIDUMP_EXCEPTION_INFORMATION exceptionInformation = {};
  exceptionInformation.ThreadId = record->dwCrashThreadId;
  // The dump job takes its own copies of these, so they need to live only through
  // this call.
  EXCEPTION_RECORD recordCopy = record->ExceptionRecord;
  CONTEXT contextCopy = record->ContextRecord;
  EXCEPTION_POINTERS fromRecord = {&recordCopy, &contextCopy};
  if (ExceptionPointersUsable(target.process(), record->pExceptionPointers)) {
    exceptionInformation.ExceptionPointers = reinterpret_cast<PEXCEPTION_POINTERS>(
        static_cast<UINT_PTR>(record->pExceptionPointers));
    exceptionInformation.ClientPointers = TRUE;
  } else {
    // The record carries copies of both. The dump writer copies as many parameters as
    // the record claims into room for 15, so the count is held to that.
    if (recordCopy.NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS) {
      recordCopy.NumberParameters = EXCEPTION_MAXIMUM_PARAMETERS;
    }
    Log(BR_LOG_MODULE, L"Exception pointers at %08X not usable, dump takes the record's copies",
        static_cast<unsigned>(record->pExceptionPointers));
    exceptionInformation.ExceptionPointers = &fromRecord;
    exceptionInformation.ClientPointers = FALSE;
  }
  return WriteMiniDumpFile(path.c_str(), &exceptionInformation, record->dwProcessId,
                           target.process(), type,
                           type == kDumpTypeFull ? kFullDumpTimeLimitMs : kDumpTimeLimitMs);
}

bool CBugReportInfo::CreateCrashArtefacts() {
  const br::BugInfoBlock* record = BugInfo();
  if (!record) {
    Log(BR_LOG_MODULE, L"CreateCrashArtefacts: no crash record loaded");
    return true;
  }
  CrashArtefactTimings timings;
  StageClock clock;
  // The bounds the host recorded (for example those of the stack it crashed on
  // before switching to a fresh one) are what the dumps and the walk must see.
  TebStackPatch patch;
  // Bounds that cannot be the crashed thread's stack count as none (and the log texts
  // are those of a record without bounds): a dump would copy everything between them.
  bool replaceBounds = record->dwStackBase != 0 && record->dwStackLimit != 0;
  std::wstring why;
  if (replaceBounds &&
      !br::StackBoundsPlausible(record->dwStackBase, record->dwStackLimit, record->ContextRecord.Esp,
                                br::ProcessRegionQuery(CrashProcess()), &why)) {
    // Judged as if the record named none: the dumps keep the thread's own bounds.
    Log(BR_LOG_MODULE, L"Stack bounds of the record not used (%s): base=%08X, limit=%08X, esp=%08X",
        why.c_str(), static_cast<unsigned>(record->dwStackBase),
        static_cast<unsigned>(record->dwStackLimit), static_cast<unsigned>(record->ContextRecord.Esp));
    replaceBounds = false;
  }
  // The record's TEB address is written to: only the crashed thread's own TEB is.
  if (replaceBounds) {
    const uint32_t teb = CrashedThreadTeb(CrashProcess(), record->dwCrashThreadId,
                                          static_cast<WORD>(record->ContextRecord.SegFs));
    if (teb == 0 || teb != record->pTeb) {
      Log(BR_LOG_MODULE, L"TEB of the record not used: pTeb=%08X, crashed thread's TEB=%08X",
          static_cast<unsigned>(record->pTeb), static_cast<unsigned>(teb));
      replaceBounds = false;
    }
  }
  if (replaceBounds) {
    patch.Apply(CrashProcess(), record->pTeb, record->dwStackBase, record->dwStackLimit);
    timings.tebPatched = patch.patched();
  }
  // Everything below reads the process once, through one owner, with the patch in place.
  br::TargetProcess target(CrashProcess());
  bool miniDumpWritten = br::WriteCrashDump(*this, target, kDumpTypeMini);
  if (!miniDumpWritten) {
    Log(BR_LOG_MODULE, replaceBounds ? L"[1]创建mini dump文件失败" : L"[2]创建mini dump文件失败");
  }
  timings.firstDumpMs = clock.Lap();
  br::WalkCrash(*this, target, miniDumpWritten);
  timings.walkMs = clock.Lap();
  if (!br::WriteReportText(*this, target)) {
    Log(BR_LOG_MODULE,
        replaceBounds ? L"[1]创建bug info txt文件失败" : L"[2]创建bug info txt文件失败");
  }
  timings.textMs = clock.Lap();
  if (!br::WriteCrashDump(*this, target, kDumpTypeMid)) {
    Log(BR_LOG_MODULE, replaceBounds ? L"[1]创建midd dump失败" : L"[2]创建midd dump失败");
  }
  timings.midDumpMs = clock.Lap();
  timings.loaderWalks = target.LoaderWalks();
  timings.realReads = target.RealReads();
  patch.Restore();
  Log(BR_LOG_MODULE,
      L"crash artefacts written: first dump %lu ms, stack walk %lu ms, report text %lu ms, "
      L"middle dump %lu ms",
      static_cast<unsigned long>(timings.firstDumpMs), static_cast<unsigned long>(timings.walkMs),
      static_cast<unsigned long>(timings.textMs), static_cast<unsigned long>(timings.midDumpMs));
  {
    std::lock_guard<std::mutex> guard(g_timingLock);
    g_lastTimings = timings;
  }
  return true;
}

HANDLE StartFullDumpThread(HWND window) {
  uintptr_t thread = _beginthreadex(nullptr, 0, FullDumpThread, window, 0, nullptr);
  if (thread == 0) {
    Log(BR_LOG_MODULE, L"StartFullDumpThread: _beginthreadex failed (%ld)",
        static_cast<long>(GetLastError()));
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(thread);
}
