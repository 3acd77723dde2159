// A process that really crashes and then stays, so the dump tests can write dumps of
// it and patch its thread's TIB. Usage:
//   crash_artefacts_victim <ready-event> <release-event> <info-file>
// The two event handles are inherited, given in hex. From its unhandled-exception
// filter it writes "key=hex" lines (pid, tid, ep, code, address, teb, stackbase,
// stacklimit) to <info-file>, signals <ready-event> and waits for <release-event>
// (at most 60 s), then exits with the exception code.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

HANDLE g_ready = nullptr;
HANDLE g_release = nullptr;
const wchar_t* g_infoFile = nullptr;

LONG WINAPI Filter(EXCEPTION_POINTERS* pointers) {
  // fs:[0x18] is the TIB's Self pointer, the TEB's own address.
  UINT_PTR self = 0;
  asm volatile("movl %%fs:0x18, %0" : "=r"(self));
  NT_TIB* tib = reinterpret_cast<NT_TIB*>(self);
  FILE* out = _wfopen(g_infoFile, L"w");
  if (out) {
    fprintf(out, "pid=%lx\ntid=%lx\nep=%lx\ncode=%lx\naddress=%lx\nteb=%lx\n",
            GetCurrentProcessId(), GetCurrentThreadId(),
            static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(pointers)),
            pointers->ExceptionRecord->ExceptionCode,
            static_cast<unsigned long>(
                reinterpret_cast<UINT_PTR>(pointers->ExceptionRecord->ExceptionAddress)),
            static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(tib->Self)));
    fprintf(out, "stackbase=%lx\nstacklimit=%lx\n",
            static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(tib->StackBase)),
            static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(tib->StackLimit)));
    fclose(out);
  }
  SetEvent(g_ready);
  WaitForSingleObject(g_release, 60000);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Held in a variable so the compiler cannot see the bad address.
volatile UINT_PTR g_badAddress = 0x10;

__attribute__((noinline)) void Crash() { *reinterpret_cast<volatile int*>(g_badAddress) = 42; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    fwprintf(stderr, L"usage: crash_artefacts_victim <ready-event> <release-event> <info-file>\n");
    return 1;
  }
  g_ready = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoul(argv[1], nullptr, 16)));
  g_release = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(wcstoul(argv[2], nullptr, 16)));
  g_infoFile = argv[3];
  SetUnhandledExceptionFilter(Filter);
  Crash();
  return 0;
}
