// Built with frame pointers and without sibling calls, so every level keeps its frame.
#include "host/crashdll/crash_dll.h"

#include <cstdint>

volatile int g_dllSink = 0;
// Read at run time, so the compiler cannot see the bad access coming.
volatile uintptr_t g_dllBadAddress = BR_CRASH_DLL_BAD_ADDRESS;

BR_CRASH_DLL_API __attribute__((noinline, noclone)) int DllCrash(int value) {
  volatile int* bad = reinterpret_cast<volatile int*>(g_dllBadAddress + value * 0);
  return *bad + value;
}

BR_CRASH_DLL_API __attribute__((noinline, noclone)) int DllLevel2(int value) {
  int r = DllCrash(value + 1);
  g_dllSink = g_dllSink + r;
  return r;
}

BR_CRASH_DLL_API __attribute__((noinline, noclone)) int DllLevel1(int value) {
  int r = DllLevel2(value + 1);
  g_dllSink = g_dllSink + r;
  return r;
}
