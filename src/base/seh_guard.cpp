#include "base/seh_guard.h"

namespace br {
namespace {

struct GuardFrame {
  // Must stay first: the system hands the handler the address of the registration,
  // and the handler finds the rest of the frame from it.
  EXCEPTION_REGISTRATION_RECORD registration;
  void* resume[5];  // __builtin_setjmp buffer
  DWORD code;
};

void* ReadChainHead() {
  void* head;
  __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head) : : "memory");
  return head;
}

void WriteChainHead(void* head) {
  __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
}

extern "C" EXCEPTION_DISPOSITION __cdecl GuardHandler(EXCEPTION_RECORD* record,
                                                      void* establisherFrame, CONTEXT*,
                                                      void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
    return ExceptionContinueSearch;
  }
  // Windows' x86 RtlUnwind returns with EBX, ESI and EDI zeroed, so the frame must not
  // live in one of them across the call: volatile forces a reload from the stack.
  GuardFrame* volatile frame = static_cast<GuardFrame*>(establisherFrame);
  frame->code = record->ExceptionCode;
  // Give the frames between the fault and us their unwind call and take them off the
  // chain; afterwards our own registration is the head.
  RtlUnwind(&frame->registration, nullptr, record, nullptr);
  WriteChainHead(frame->registration.Next);
  __builtin_longjmp(frame->resume, 1);
}

}  // namespace

__attribute__((noinline)) bool CallGuardedRaw(void (*fn)(void*), void* context,
                                              DWORD* exceptionCode) {
  GuardFrame frame;
  frame.code = 0;
  frame.registration.Next =
      static_cast<EXCEPTION_REGISTRATION_RECORD*>(ReadChainHead());
  frame.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&GuardHandler);
  if (__builtin_setjmp(frame.resume) == 0) {
    WriteChainHead(&frame.registration);
    fn(context);
    WriteChainHead(frame.registration.Next);
    if (exceptionCode) *exceptionCode = 0;
    return true;
  }
  // Resumed from the handler, which already took the registration off the chain.
  if (exceptionCode) *exceptionCode = frame.code;
  return false;
}

void* CurrentExceptionChainHead() { return ReadChainHead(); }

}  // namespace br
