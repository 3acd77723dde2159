// Compiled with frame pointers and without sibling calls (see host/CMakeLists.txt), so
// each level below keeps a frame of its own on the crashing stack.
#include "host/testhost/crash_chain.h"

#include <cstdint>
#include <stdexcept>

#include "host/crashdll/crash_dll.h"
#include "host/testhost/crash_chain_nofp.h"

namespace {

// Volatile, so the additions made after each call cannot be dropped. They give every caller work
// to do after its callee returns.
volatile int g_sink = 0;
// Read at run time, so the compiler cannot see the bad accesses coming.
volatile uintptr_t g_badReadAddress = kBadReadAddress;
volatile uintptr_t g_badWriteAddress = kBadWriteAddress;
using DllEntry = int (*)(int);

// Null when the DLL is not loaded or lacks the export. ChainLevel2 then falls back to CrashReadAv,
// and ExpectedChain lists a null address.
DllEntry DllFunction(HMODULE dll, const char* name) {
  return dll ? reinterpret_cast<DllEntry>(reinterpret_cast<void*>(GetProcAddress(dll, name))) : nullptr;
}

// The term value * 0 adds nothing, so the fault address is the same at every depth.
__attribute__((noinline, noclone)) int CrashReadAv(int value) {
  volatile int* bad = reinterpret_cast<volatile int*>(g_badReadAddress + value * 0);
  return *bad + value;
}

__attribute__((noinline, noclone)) int CrashWriteAv(int value) {
  volatile int* bad = reinterpret_cast<volatile int*>(g_badWriteAddress + value * 0);
  *bad = value;
  return value;
}

// Leaves depth + 1 frames of its own: a depth of 2 stacks Recurse(2), Recurse(1) and Recurse(0)
// before CrashReadAv. A negative depth still gives one frame.
__attribute__((noinline, noclone)) int Recurse(int depth) {
  int r = depth <= 0 ? CrashReadAv(depth) : Recurse(depth - 1);
  g_sink = g_sink + r;
  return r;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// Each level uses at least 2048 bytes, so a 1 MiB stack is gone within 512 levels. Reading
// frame[0] after the call keeps the array alive and the call from being a tail call.
__attribute__((noinline, noclone)) int Overflow(int depth) {
  volatile char frame[2048];
  frame[0] = static_cast<char>(depth);
  int r = Overflow(depth + 1);
  return r + frame[0];
}
#pragma GCC diagnostic pop

__attribute__((noinline, noclone)) int ThrowLeaf(int value) {
  // The sink is still 0 on the first run, so the throw happens. Testing a volatile hides that from
  // the compiler, which must keep the return path.
  if (g_sink >= 0) throw std::runtime_error("testhost: uncaught C++ exception");
  return value;
}

// Each case stores its result in r for the shared addition below, so this frame is still on the
// stack while the leaf runs.
__attribute__((noinline, noclone)) int ChainLevel2(CrashMode mode, int depth, HMODULE dll) {
  int r = 0;
  switch (mode) {
    case CrashMode::kReadAv: r = CrashReadAv(depth); break;
    case CrashMode::kWriteAv: r = CrashWriteAv(depth); break;
    case CrashMode::kDll: {
      DllEntry entry = DllFunction(dll, "DllLevel1");
      r = entry ? entry(depth) : CrashReadAv(depth);
      break;
    }
    case CrashMode::kDllNofp: {
      DllEntry entry = DllFunction(dll, "DllNofpLevel1");
      r = entry ? entry(depth) : CrashReadAv(depth);
      break;
    }
    case CrashMode::kNofp: r = NofpLevel1(depth); break;
    case CrashMode::kRecursion: r = Recurse(depth); break;
    case CrashMode::kStackOverflow: r = Overflow(depth); break;
    case CrashMode::kCppException: r = ThrowLeaf(depth); break;
  }
  g_sink = g_sink + r;
  return r;
}

__attribute__((noinline, noclone)) int ChainLevel1(CrashMode mode, int depth, HMODULE dll) {
  int r = ChainLevel2(mode, depth, dll);
  g_sink = g_sink + r;
  return r;
}

}  // namespace

__attribute__((noinline, noclone)) void RunCrash(CrashMode mode, int depth, HMODULE dll) {
  int r = ChainLevel1(mode, depth, dll);
  g_sink = g_sink + r;
  // Only reached when a mode failed to crash.
  RaiseException(0xE0000BAD, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

// Addresses are function entries, while a stack walk yields return addresses inside the callers,
// so the two cannot be compared for plain equality. A new mode needs its leaf here as well as in
// ChainLevel2.
std::vector<ChainFrame> ExpectedChain(CrashMode mode, int depth, HMODULE dll) {
  auto fn = [](const char* name, const void* address) { return ChainFrame{name, address}; };
  auto dllFn = [dll](const char* name) {
    return ChainFrame{name, reinterpret_cast<const void*>(DllFunction(dll, name))};
  };
  std::vector<ChainFrame> chain;
  switch (mode) {
    case CrashMode::kReadAv: chain.push_back(fn("CrashReadAv", (const void*)&CrashReadAv)); break;
    case CrashMode::kWriteAv: chain.push_back(fn("CrashWriteAv", (const void*)&CrashWriteAv)); break;
    case CrashMode::kDll:
      chain = {dllFn("DllCrash"), dllFn("DllLevel2"), dllFn("DllLevel1")};
      break;
    case CrashMode::kDllNofp:
      chain = {dllFn("DllNofpCrash"), dllFn("DllNofpLevel2"), dllFn("DllNofpLevel1")};
      break;
    case CrashMode::kNofp:
      chain = {fn("NofpCrash", (const void*)&NofpCrash), fn("NofpLevel2", (const void*)&NofpLevel2),
               fn("NofpLevel1", (const void*)&NofpLevel1)};
      break;
    case CrashMode::kRecursion:
      chain.push_back(fn("CrashReadAv", (const void*)&CrashReadAv));
      // Mirrors the depth <= 0 test in Recurse: a depth of 50 gives 51 entries, a depth of -3
      // gives one.
      for (int i = 0; i <= (depth < 0 ? 0 : depth); ++i)
        chain.push_back(fn("Recurse", (const void*)&Recurse));
      break;
    case CrashMode::kStackOverflow:
      chain.push_back(fn("Overflow", (const void*)&Overflow));
      // Leaves before the shared outer frames are added, because how many Overflow frames precede
      // them depends on the stack size.
      return chain;
    case CrashMode::kCppException: chain.push_back(fn("ThrowLeaf", (const void*)&ThrowLeaf)); break;
  }
  chain.push_back(fn("ChainLevel2", (const void*)&ChainLevel2));
  chain.push_back(fn("ChainLevel1", (const void*)&ChainLevel1));
  chain.push_back(fn("RunCrash", (const void*)&RunCrash));
  return chain;
}

// Must follow the address each leaf really uses: recursion ends in CrashReadAv and so shares its
// address, while stack overflow and the C++ exception fall to 0.
unsigned FaultAddress(CrashMode mode) {
  switch (mode) {
    case CrashMode::kReadAv:
    case CrashMode::kNofp:
    case CrashMode::kRecursion: return kBadReadAddress;
    case CrashMode::kWriteAv: return kBadWriteAddress;
    case CrashMode::kDll:
    case CrashMode::kDllNofp: return BR_CRASH_DLL_BAD_ADDRESS;
    default: return 0;
  }
}
