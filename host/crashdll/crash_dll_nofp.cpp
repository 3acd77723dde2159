// Built with -fomit-frame-pointer: the walker has to find these frames without EBP.
#include "host/crashdll/crash_dll.h"

#include <cstdint>

// Both are defined in crash_dll.cpp, so the two chains of this DLL share one sink and one bad
// address.
extern volatile int g_dllSink;
extern volatile uintptr_t g_dllBadAddress;

BR_CRASH_DLL_API __attribute__((noinline, noclone)) int DllNofpCrash(int value) {
  volatile int* bad = reinterpret_cast<volatile int*>(g_dllBadAddress + value * 0);
  return *bad + value;
}

BR_CRASH_DLL_API __attribute__((noinline, noclone)) int DllNofpLevel2(int value) {
  // Adding the result to the sink afterwards keeps this from becoming a tail call, so a return
  // address into this function stays on the stack.
  int r = DllNofpCrash(value + 1);
  g_dllSink = g_dllSink + r;
  return r;
}

BR_CRASH_DLL_API __attribute__((noinline, noclone)) int DllNofpLevel1(int value) {
  int r = DllNofpLevel2(value + 1);
  g_dllSink = g_dllSink + r;
  return r;
}
