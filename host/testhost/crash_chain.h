// The sample host's crash modes and their call chains.
//
// Every chain is fixed (no inlining, no sibling calls, no clones), so a stack walk of
// the crash can be compared with ExpectedChain(): RunCrash -> ChainLevel1 ->
// ChainLevel2 -> the mode's leaf (or the DLL's chain, or the chain without frame
// pointers).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

enum class CrashMode {
  kReadAv,         // read of kBadReadAddress
  kWriteAv,        // write to kBadWriteAddress
  kDll,            // read violation inside the crash DLL, frame pointers
  kDllNofp,        // the same without frame pointers
  kNofp,           // read violation in the exe without frame pointers
  kRecursion,      // `depth` recursive calls, then a read violation
  kStackOverflow,  // recursion until the stack is exhausted
  kCppException,   // a C++ exception nobody catches
};

constexpr unsigned kBadReadAddress = 0x00000010u;
constexpr unsigned kBadWriteAddress = 0x00000020u;

struct ChainFrame {
  std::string name;
  const void* address;  // the function's entry
};

// Does not return. `dll` is the loaded crash DLL (needed for the DLL modes).
void RunCrash(CrashMode mode, int depth, HMODULE dll);

// The functions on the crashing stack, innermost first, down to RunCrash. For the
// stack overflow only the recursing function is known.
std::vector<ChainFrame> ExpectedChain(CrashMode mode, int depth, HMODULE dll);

// The address the faulting instruction touches (0 when the crash is no violation).
unsigned FaultAddress(CrashMode mode);
