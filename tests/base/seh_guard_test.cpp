/*
 * Checks that a guarded call turns a memory fault, a raised exception or a thrown C++ exception
 * into a false result and its code, and that the thread's exception handler chain is afterwards as
 * it was before. Several tests record the chain head first and compare it after the call. The
 * faults come from g_badPointer, which the threads share and just read.
 */
#include "base/seh_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

// The address lies in the lowest page, which is never mapped. The outer volatile hides the
// constant from the compiler and the inner one keeps the access itself from being optimized away.
volatile int* volatile g_badPointer = reinterpret_cast<int*>(0x10);

void WriteThroughBadPointer(void* reached) {
  *g_badPointer = 1;
  *static_cast<bool*>(reached) = true;  // must never run
}

TEST(SehGuard, AccessViolationIsCaughtOnTheCallingThreadAndNothingStaysBehind) {
  void* chainBefore = br::CurrentExceptionChainHead();
  bool reached = false;
  DWORD code = 0;
  EXPECT_FALSE(br::CallGuardedRaw(&WriteThroughBadPointer, &reached, &code));
  EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), code);
  EXPECT_FALSE(reached);
  EXPECT_EQ(chainBefore, br::CurrentExceptionChainHead());

  // A normal call afterwards still works and also restores the chain.
  int value = 0;
  // A successful call sets the code to 0, overwriting the access violation left there by the call
  // before.
  EXPECT_TRUE(br::CallGuarded([&] { value = 42; }, &code));
  EXPECT_EQ(42, value);
  EXPECT_EQ(0u, code);
  EXPECT_EQ(chainBefore, br::CurrentExceptionChainHead());
}

TEST(SehGuard, ReportsTheCodeOfEachKindOfException) {
  struct Case {
    const char* what;
    void (*body)();
    DWORD expected;
  } cases[] = {
      {"read of a bad address", [] { volatile int v = *g_badPointer; (void)v; },
       EXCEPTION_ACCESS_VIOLATION},
      {"RaiseException", [] { RaiseException(0xE0001234, 0, 0, nullptr); }, 0xE0001234},
      {"C++ exception", [] { throw std::runtime_error("x"); }, br::kCxxExceptionCode},
  };
  for (const Case& c : cases) {
    DWORD code = 0;
    EXPECT_FALSE(br::CallGuarded(c.body, &code)) << c.what;
    EXPECT_EQ(c.expected, code) << c.what;
  }
}

TEST(SehGuard, NestedGuardsEachCatchTheirOwnFault) {
  void* chainBefore = br::CurrentExceptionChainHead();
  DWORD innerCode = 0, outerCode = 0;
  bool innerResult = true;
  bool afterInner = false;
  // The inner guard handles the bad write and returns false, so the body runs on to raise
  // 0xE0004321, which ends the outer call.
  bool outer = br::CallGuarded(
      [&] {
        innerResult = br::CallGuarded([] { *g_badPointer = 2; }, &innerCode);
        afterInner = true;
        // The inner guard is gone, so this fault belongs to the outer one.
        RaiseException(0xE0004321, 0, 0, nullptr);
      },
      &outerCode);
  EXPECT_FALSE(innerResult);
  EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), innerCode);
  EXPECT_TRUE(afterInner);
  EXPECT_FALSE(outer);
  EXPECT_EQ(0xE0004321u, outerCode);
  EXPECT_EQ(chainBefore, br::CurrentExceptionChainHead());
}

TEST(SehGuard, ExceptionsHandledInsideTheSystemDoNotReachTheGuard) {
  // IsBadReadPtr probes the address under its own handler: a guard that saw every
  // exception first (as a vectored handler would) would abort this call.
  BOOL bad = FALSE;
  DWORD code = 0;
  EXPECT_TRUE(br::CallGuarded([&] { bad = IsBadReadPtr(reinterpret_cast<void*>(0x10), 4); },
                              &code));
  EXPECT_TRUE(bad);
  EXPECT_EQ(0u, code);
}

TEST(SehGuard, RepeatedFaultsOnSeveralThreadsAtOnce) {
  std::atomic<int> caught{0};
  auto work = [&] {
    // The handler chain belongs to a thread, so each thread takes its own reference value.
    void* chainBefore = br::CurrentExceptionChainHead();
    for (int i = 0; i < 500; ++i) {
      DWORD code = 0;
      if (!br::CallGuarded([] { *g_badPointer = 3; }, &code) &&
          code == EXCEPTION_ACCESS_VIOLATION &&
          br::CurrentExceptionChainHead() == chainBefore) {
        ++caught;
      }
    }
  };
  std::thread a(work), b(work);
  work();
  a.join();
  b.join();
  // Two extra threads and the calling one run 500 rounds each, 3 * 500 = 1500. A single missed
  // fault, wrong code or changed chain lowers the count.
  EXPECT_EQ(1500, caught.load());
}

}  // namespace
