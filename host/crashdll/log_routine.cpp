// A log-collection routine the tests can steer through the reporter's environment
// (BR_TEST_LOG_ROUTINE): "bytes" (or unset) answers with a package that echoes what it
// was given, "zero" answers 0, "null" answers success with a null pointer, "fault"
// faults, "hang" never returns, "exit" ends its process, "smash" overwrites its own
// return address. BR_TEST_LOG_DLLMAIN=fault makes the library's start-up fault.
// Each call appends one byte to the file BR_TEST_LOG_CALLS names, when set, so a test
// counts the calls made in another process.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/crash_record.h"
#include "host/crashdll/crash_dll.h"

namespace {

char g_package[4096];
volatile long g_calls = 0;
volatile uintptr_t g_faultAddress = BR_CRASH_DLL_BAD_ADDRESS;

size_t AppendUtf8(char* out, size_t room, const wchar_t* text) {
  int n = text ? WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(room), nullptr, nullptr) : 0;
  return n > 0 ? static_cast<size_t>(n - 1) : 0;
}

void CountCall() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"BR_TEST_LOG_CALLS", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  WriteFile(file, "c", 1, &put, nullptr);
  CloseHandle(file);
}

// Writes a wild value over everything above a local buffer, as a runaway overrun
// does: saved registers, return addresses and the fault handlers' records of every
// caller, up to the end of the stack if it gets there.
__attribute__((noinline)) void SmashStack() {
  volatile uintptr_t slots[2];
  for (int i = 0; i < 4096; ++i) (&slots[0])[i] = 0x00000040u;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    char mode[16] = {};
    GetEnvironmentVariableA("BR_TEST_LOG_DLLMAIN", mode, sizeof(mode));
    if (std::strcmp(mode, "fault") == 0) *reinterpret_cast<volatile int*>(g_faultAddress) = 1;
  }
  return TRUE;
}

BR_CRASH_DLL_API BOOL __stdcall DllCollectLogs(br::BugInfoBlock* record, const char* callStack,
                                               const char* empty, const wchar_t* dumpPath,
                                               const wchar_t* txtPath, void** bytes,
                                               DWORD* length, DWORD reserved) {
  InterlockedIncrement(&g_calls);
  CountCall();
  char mode[16] = {};
  GetEnvironmentVariableA("BR_TEST_LOG_ROUTINE", mode, sizeof(mode));
  if (std::strcmp(mode, "fault") == 0) {
    *reinterpret_cast<volatile int*>(g_faultAddress) = 1;
  }
  if (std::strcmp(mode, "hang") == 0) Sleep(INFINITE);
  if (std::strcmp(mode, "exit") == 0) ExitProcess(0);
  if (std::strcmp(mode, "smash") == 0) SmashStack();
  int n = std::snprintf(g_package, sizeof(g_package),
                        "HOSTPKG\npid=%lu\nstack=%u\nempty=%d\nreserved=%lu\ndump=",
                        static_cast<unsigned long>(record ? record->dwProcessId : 0),
                        static_cast<unsigned>(callStack ? std::strlen(callStack) : 0),
                        empty && empty[0] == 0 ? 1 : 0, static_cast<unsigned long>(reserved));
  size_t at = n > 0 ? static_cast<size_t>(n) : 0;
  at += AppendUtf8(g_package + at, 1024, dumpPath);
  std::memcpy(g_package + at, "\ntxt=", 5);
  at += 5;
  at += AppendUtf8(g_package + at, 1024, txtPath);
  g_package[at++] = '\n';
  // Every byte value once, zeros included: the package is bytes, not text.
  for (int i = 0; i < 256; ++i) g_package[at++] = static_cast<char>(i);
  *bytes = std::strcmp(mode, "null") == 0 ? nullptr : g_package;
  *length = static_cast<DWORD>(at);
  return std::strcmp(mode, "zero") == 0 ? FALSE : TRUE;
}

// How often the routine ran in this process.
BR_CRASH_DLL_API long DllCollectLogsCalls() { return g_calls; }
