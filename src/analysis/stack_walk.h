// Our own walker over the crashed thread's stack.
//
// It follows the chain of saved frame pointers while the chain stays plausible and
// otherwise searches the stack for return addresses, recognising one by the call
// instruction that must stand just before it. DbgHelp only names modules.
//
// Every function reads the crashed process only through `readMemory` (empty means
// ReadProcessMemory) and answers damaged memory with false/0, never by reading
// outside its own buffers. The symbol-engine functions need SymInitialize for the
// process first (CBugReportInfo::StackWalk does it). All run on one thread.
#pragma once

#include <windows.h>
#include <dbghelp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/loader_list.h"
#include "analysis/process_memory.h"

class CBugReportInfo;

namespace br {

class TargetProcess;

// The cursor's fields the walker uses besides the addresses.
inline bool IsScanning(const STACKFRAME& frame) { return frame.Reserved[0] != 0; }

// True when a call instruction of exactly `length` bytes starts at `bytes` (so the
// address just after those bytes can be its return address). Reads no more than
// `length` bytes.
bool IsCallBefore(const uint8_t* bytes, size_t length);

// True when `address` lies in allocated memory of `process` and one of the call
// forms of IsCallBefore ends exactly at it.
bool IsReturnAddress(uint32_t address, HANDLE process, const ReadMemoryFunc& readMemory);

// First X from `start` (rounded down to 4) with X + 8 <= `end` whose slot X + 4
// holds a return address; 0 when there is none.
uint32_t ScanStackForFrame(uint32_t start, uint32_t end, HANDLE process,
                           const ReadMemoryFunc& readMemory);

// Address of the thread's TEB in `process`, or 0. Takes the FS descriptor's base
// and checks it against the TEB's self pointer; when they disagree (Wine answers
// for the calling thread) the base comes from NtQueryInformationThread.
uint32_t FindThreadTeb(HANDLE process, HANDLE thread, WORD fsSelector,
                       const ReadMemoryFunc& readMemory);

struct StackBounds {
  uint32_t limit = 0;  // lowest address of the stack
  uint32_t base = 0;   // one past its highest address
};

// The stepping rules once the stack bounds are known: moves `frame` to the next
// frame; false when there is none. `esp` is the crashed context's stack pointer
// (used on the first step only).
bool StepFrame(HANDLE process, const StackBounds& bounds, uint32_t esp, STACKFRAME* frame,
               const ReadMemoryFunc& readMemory);

// The thread's stack bounds from its TEB (found through `fsSelector`); false when
// the TEB cannot be found or read.
bool FindStackBounds(HANDLE process, HANDLE thread, WORD fsSelector,
                     const ReadMemoryFunc& readMemory, StackBounds* bounds);

// Finds the thread's stack bounds from its TEB and takes one step. False without a
// context, for a non-flat frame mode, when the TEB cannot be found or read, and at
// the end of the stack.
bool StackWalkNext(HANDLE process, HANDLE thread, const CONTEXT* context,
                   const ReadMemoryFunc& readMemory, STACKFRAME* frame);

// Base of the module holding `address` after making sure the symbol engine knows
// it; the allocation base of the region when no module is known; 0 when the
// address is not in allocated memory.
uint32_t LoadModuleSymbols(HANDLE process, uint32_t address);

// Module base for `address` and its file name (UTF-8) in `name`; "unknown" and the
// region's allocation base (or `address` itself) when no module is known.
uint32_t GetModuleNameAndBase(HANDLE process, uint32_t address, std::string* name);

// Appends the call-stack line of `frame`; when `wantSignature` and the module is
// known, also the signature element. True when an element was appended.
bool AppendFrameLine(HANDLE process, const STACKFRAME& frame, std::string* callStackText,
                     std::string* signatureText, bool wantSignature);

// What one walk produces (the crash context stores these four texts).
struct StackWalkResult {
  std::string callStack;
  std::string signatureSource;
  std::string crashModule;  // empty when no frame had a code address
  std::string crashOffset;  // decimal; empty with crashModule
  int levels = 0;           // steps that succeeded
};

// Walks the thread `threadId` of `process` from `context`: at most `levelLimit`
// levels. Runs a symbol-engine session of its own (keyed by a handle of its own, not
// the process, so the engine holds only the modules frames fall into) when it gets the
// engine's turn at once; while an abandoned dump still holds it, modules are named
// from the loader list alone (one log line). The stack
// bounds are looked up once; module paths come from the process's loader list (read
// with its bound), so a damaged list cannot stall the walk, and region queries are
// asked once per page.
StackWalkResult WalkCrashedThread(HANDLE process, DWORD threadId, const CONTEXT& context,
                                  uint32_t exceptionAddress, int levelLimit,
                                  const ReadMemoryFunc& readMemory);
// The same with the modules already walked.
StackWalkResult WalkCrashedThread(HANDLE process, DWORD threadId, const CONTEXT& context,
                                  uint32_t exceptionAddress, int levelLimit,
                                  const ReadMemoryFunc& readMemory, const LoaderList& modules);
// The same over the capture's one read of the process (its page cache and module list).
StackWalkResult WalkCrashedThread(TargetProcess& target, DWORD threadId, const CONTEXT& context,
                                  uint32_t exceptionAddress, int levelLimit);

// CBugReportInfo::StackWalk over `target`: walks the crashed thread of `crash` (50
// levels after a written first dump, else 5000) and stores the four texts in it.
void WalkCrash(CBugReportInfo& crash, TargetProcess& target, bool miniDumpWritten);

}  // namespace br
