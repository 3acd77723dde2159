// Writing the minidumps of the crashed process and the start-up sequence of the crash
// artefacts (CBugReportInfo::CreateCrashArtefacts and CBugReportInfo::WriteDump are
// defined in this unit's source).
//
// CreateCrashArtefacts runs once on the main thread at start-up; the full dump runs
// on its own thread (StartFullDumpThread). The crashed process must still exist.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstdint>

// Longest time one dump may take. The system's dump writer has no bound of its own:
// a damaged crashed process can keep it going for ever. A full-memory dump of a large
// process takes far longer than the small ones and gets more.
constexpr DWORD kDumpTimeLimitMs = 20000;
constexpr DWORD kFullDumpTimeLimitMs = 120000;

// Writes a minidump of `process` to `path` (any file there is replaced first).
// `exceptionInformation` points into the reporter's memory; its ExceptionPointers may
// be an address in the crashed process when ClientPointers is set. False (with one
// log line) for a null path or null exception information, when MiniDumpWriteDump
// cannot be found, the file cannot be created or the dump fails; a failed dump leaves
// its partial file in place. The dump runs on a thread of its own; one that outlasts
// `timeLimitMs` is abandoned (false, one log line): that thread keeps its own handles
// and ends with the crashed process, the caller goes on. The dump holds the symbol
// engine's turn (analysis/symbol_engine.h) from before its file is replaced until the
// system's call returns, also when abandoned; waiting for the turn counts against
// `timeLimitMs`, and a dump that does not get it is not written (false, one log line).
bool WriteMiniDumpFile(const wchar_t* path, MINIDUMP_EXCEPTION_INFORMATION* exceptionInformation,
                       DWORD processId, HANDLE process, DWORD type,
                       DWORD timeLimitMs = kDumpTimeLimitMs);

// True when the exception-pointers pair at `address` in `process` and the exception
// record and context it names can all be read, and the record claims no more
// parameters than it has room for. The dump writer reads them without looking (and
// copies the parameters it is told there are), so nothing else is handed to it.
bool ExceptionPointersUsable(HANDLE process, uint32_t address);

// Starts a thread that writes the full dump of the crash context (clearing the stored
// full-dump request first) and then posts WM_CLOSE to `window` when one is given.
// Returns the thread's handle, owned by the caller, or null (with one log line).
HANDLE StartFullDumpThread(HWND window);

// Replaces the stack base and limit words of a thread's TIB (pTeb + 4, pTeb + 8) in
// another process for as long as the object lives, so dumps and the stack walk see
// the bounds the host recorded. Not copyable; the destructor restores what Apply
// saved.
class TebStackPatch {
 public:
  TebStackPatch() = default;
  ~TebStackPatch() { Restore(); }
  TebStackPatch(const TebStackPatch&) = delete;
  TebStackPatch& operator=(const TebStackPatch&) = delete;

  // Reads the current bounds; when both are non-zero, writes stackBase and
  // stackLimit in their place and answers true. A TIB whose words cannot be read (or
  // read as 0) is left untouched and the answer is false.
  bool Apply(HANDLE process, DWORD teb, DWORD stackBase, DWORD stackLimit);
  // Writes the saved bounds back once; nothing when Apply did not patch.
  void Restore();
  bool patched() const { return patched_; }
  DWORD savedBase() const { return savedBase_; }
  DWORD savedLimit() const { return savedLimit_; }

 private:
  HANDLE process_ = nullptr;
  DWORD teb_ = 0;
  DWORD savedBase_ = 0;
  DWORD savedLimit_ = 0;
  bool patched_ = false;
};

class CBugReportInfo;
namespace br {
class TargetProcess;
// CBugReportInfo::WriteDump over `target`: writes the dump of `type` for the crash of
// `crash`, unless the loader list `target` walked never closes (false, one log line).
bool WriteCrashDump(CBugReportInfo& crash, TargetProcess& target, DWORD type);
}  // namespace br

// How long the stages of the last CreateCrashArtefacts took, in milliseconds.
struct CrashArtefactTimings {
  double firstDumpMs = 0;
  double walkMs = 0;
  double textMs = 0;
  double midDumpMs = 0;
  bool tebPatched = false;
  int loaderWalks = 0;    // walks of the loader list for all of the above
  size_t realReads = 0;   // reads of the crashed process's memory behind the page cache
};
CrashArtefactTimings GetLastCrashArtefactTimings();
