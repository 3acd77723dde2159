// Compiled with -fomit-frame-pointer (see host/CMakeLists.txt).
#include "host/testhost/crash_chain_nofp.h"

#include <cstdint>

#include "host/testhost/crash_chain.h"

namespace {
volatile int g_nofpSink = 0;
// Separate from the variable of the same name in crash_chain.cpp, since both sit in unnamed
// namespaces.
volatile uintptr_t g_badReadAddress = kBadReadAddress;
}

__attribute__((noinline, noclone)) int NofpCrash(int value) {
  volatile int* bad = reinterpret_cast<volatile int*>(g_badReadAddress + value * 0);
  return *bad + value;
}

__attribute__((noinline, noclone)) int NofpLevel2(int value) {
  // The argument grows by one per level: NofpLevel1(50) reaches NofpCrash as 52, with the fault
  // address unchanged.
  int r = NofpCrash(value + 1);
  g_nofpSink = g_nofpSink + r;
  return r;
}

__attribute__((noinline, noclone)) int NofpLevel1(int value) {
  int r = NofpLevel2(value + 1);
  g_nofpSink = g_nofpSink + r;
  return r;
}
