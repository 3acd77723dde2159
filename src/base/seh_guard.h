// A guarded call that survives structured exceptions (access violations, divisions by
// zero, RaiseException) on 32-bit x86, where GCC offers no __try/__except.
//
// The guard is an exception-registration frame on the calling thread's own chain, so
// it only sees what frames nearer to the fault (inside the system, for example) leave
// unhandled, and it is gone from the chain when the call returns, either way.
//
// When a structured exception reaches the guard, the stack of the guarded function is
// abandoned: frames of the system are unwound, but C++ destructors of the abandoned
// frames do not run. Guarded code should therefore own as little as possible across
// the risky part; what it owns there leaks when a fault happens.
//
// C++ exceptions use their own unwinder and never reach the frame; CallGuarded with a
// callable catches them inside the guard and reports them as kCxxExceptionCode.
// Thread-safe: each thread has its own chain. Calls may nest.
#pragma once

#include <windows.h>

#include <type_traits>

namespace br {

// Reported when a C++ exception left the guarded callable (the code MSVC uses).
constexpr DWORD kCxxExceptionCode = 0xE06D7363;

// Runs fn(context) on the calling thread. True when it returned normally; false when a
// structured exception ended it, with its code in *exceptionCode (when not null).
bool CallGuardedRaw(void (*fn)(void*), void* context, DWORD* exceptionCode);

// The same for any callable without arguments; a C++ exception that leaves it is
// caught and reported as kCxxExceptionCode.
template <typename F>
bool CallGuarded(F&& f, DWORD* exceptionCode = nullptr) {
  using Callable = std::remove_reference_t<F>;
  struct Thunk {
    Callable* f;
    bool threw;
    static void Run(void* p) {
      Thunk* t = static_cast<Thunk*>(p);
      try {
        (*t->f)();
      } catch (...) {
        t->threw = true;
      }
    }
  } thunk{&f, false};
  DWORD code = 0;
  bool ok = CallGuardedRaw(&Thunk::Run, &thunk, &code);
  if (ok && thunk.threw) {
    ok = false;
    code = kCxxExceptionCode;
  }
  if (exceptionCode) *exceptionCode = ok ? 0 : code;
  return ok;
}

// Head of the calling thread's exception-registration chain; for tests that check that
// a guard left nothing behind.
void* CurrentExceptionChainHead();

}  // namespace br
