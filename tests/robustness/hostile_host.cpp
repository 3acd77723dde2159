// hostile_host.exe: a host that crashes for real and then misleads the reporter on
// purpose: it mutates the crash record it lays out, damages its own loader list and
// stack before crashing, crashes on a private stack, or starts the reporter with a
// command line of the test's choosing.
//
//   hostile_host.exe [options]        crash and start the reporter
//   hostile_host.exe --sleep MS       only sleep (the "other process" of a case)
//
// Options (applied in this order at crash time, on a fresh thread):
//   --reporter PATH      reporter to start (default BugReport.exe beside us)
//   --exe-path PATH      offExePath text (default our own path)
//   --flags N            dwFlags (default 3: silent, no restart)
//   --put OFF=VALUE      32-bit value at record offset OFF (decimal); VALUE is hex or
//                        SYMBOL[+HEX|-HEX|^HEX] with SYMBOL one of: record, end (record
//                        + its size, where free memory begins), unmapped,
//                        noaccess, pointers, fakepointers (readable, but the record
//                        claims 65535 parameters), stackbase, stacklimit, esp, teb
//   --byte OFF=HH        one byte at record offset OFF
//   --cmdline TEXT       the reporter's arguments; {event} {process} {record} {pid}
//                        {ext} {other} {otherpid} {unmapped} {noaccess} {end} are
//                        replaced (default "/buginfo:{event}:{process}:{record}:{pid}")
//   --loader KIND        damage the in-load-order list: selfloop (first entry links to
//                        itself), ring (20000 well-formed copies that never reach the
//                        head), wild (first link into unmapped memory)
//   --stack KIND         damage the callers' frames before the fault: selfloop (a saved
//                        frame pointer that points at itself), garbage (seeded words)
//   --private-stack      crash on a stack of our own, whose bounds go into the record
//   --dll PATH           load this DLL and crash inside it (DllLevel1 -> DllCrash)
//   --wait-ms N          longest wait for the reporter (default 60000)
//   --seed N             seed for --stack garbage
//   --parent PID         duplicate the reporter's process handle into that process
//                        (printed as reporter_handle), so it can follow the reporter
// Output (stdout, one line): "hostile: outcome=released|reporter-exited|timed-out|
// start-failed reporter_exit=N reporter_handle=HEX record_size=N ms=N dwSize=N
// readable=0|1 offsets=N,N,N,N,N" (the record as mutated; readable: all dwSize bytes
// can be read through a process handle); with --dll first "dll_base=HEX".
// Exit code 16 released, 17 reporter exited, 18 timed out, 19 not started, 1 usage.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/record_layout.h"

namespace {

constexpr uint32_t kPage = 0x1000;

struct Put {
  uint32_t offset;
  std::wstring value;
  bool byte;
};

struct Options {
  std::wstring reporter;
  std::wstring exePath;
  uint32_t flags = 3;
  std::vector<Put> puts;
  std::wstring cmdline = L"/buginfo:{event}:{process}:{record}:{pid}";
  std::wstring loader;
  std::wstring stack;
  bool privateStack = false;
  std::wstring dll;
  DWORD waitMs = 60000;
  uint32_t seed = 1;
  DWORD parentPid = 0;
};

Options g_options;

// Laid out before the crash.
uint8_t* g_record = nullptr;  // ends where g_noAccess begins
uint32_t g_recordSize = 0;
uint8_t* g_ext = nullptr;
uint8_t* g_noAccess = nullptr;
uint8_t* g_unmapped = nullptr;
uint8_t* g_privateStack = nullptr;
constexpr uint32_t kPrivateStackSize = 1024 * 1024;
HANDLE g_other = nullptr;  // inheritable handle of a sleeping process
DWORD g_otherPid = 0;

// Readable exception pointers whose record claims 65535 parameters.
struct FakePointers {
  EXCEPTION_POINTERS pointers;
  EXCEPTION_RECORD record;
  CONTEXT context;
};
FakePointers* g_fake = nullptr;

// Captured at the fault.
EXCEPTION_POINTERS* g_pointers = nullptr;
DWORD g_threadId = 0;
uint32_t g_teb = 0, g_stackBase = 0, g_stackLimit = 0;
volatile LONG g_reporting = 0;

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t Symbol(const std::wstring& name, bool* ok) {
  *ok = true;
  if (name == L"record") return Addr(g_record);
  if (name == L"end") return Addr(g_record) + g_recordSize;
  if (name == L"unmapped") return Addr(g_unmapped);
  if (name == L"noaccess") return Addr(g_noAccess);
  if (name == L"pointers") return Addr(g_pointers);
  if (name == L"fakepointers") return Addr(&g_fake->pointers);
  if (name == L"stackbase") return g_stackBase;
  if (name == L"stacklimit") return g_stackLimit;
  if (name == L"esp") return g_pointers ? g_pointers->ContextRecord->Esp : 0;
  if (name == L"teb") return g_teb;
  *ok = false;
  return 0;
}

// "hex" or "symbol", "symbol+hex", "symbol-hex", "symbol^hex".
uint32_t Value(const std::wstring& text) {
  size_t op = text.find_first_of(L"+-^");
  bool ok = false;
  uint32_t base = Symbol(text.substr(0, op), &ok);
  if (!ok) return static_cast<uint32_t>(std::wcstoul(text.c_str(), nullptr, 16));
  if (op == std::wstring::npos) return base;
  const uint32_t arg = static_cast<uint32_t>(std::wcstoul(text.c_str() + op + 1, nullptr, 16));
  switch (text[op]) {
    case L'+': return base + arg;
    case L'-': return base - arg;
    default: return base ^ arg;
  }
}

std::wstring Hex(uint32_t v) {
  wchar_t text[16];
  _snwprintf(text, 15, L"%08X", v);
  text[15] = 0;
  return text;
}

std::wstring Expand(std::wstring text, HANDLE event, HANDLE process) {
  struct { const wchar_t* key; std::wstring value; } keys[] = {
      {L"{event}", Hex(Addr(event))},          {L"{process}", Hex(Addr(process))},
      {L"{record}", Hex(Addr(g_record))},      {L"{pid}", std::to_wstring(GetCurrentProcessId())},
      {L"{ext}", Hex(Addr(g_ext))},            {L"{other}", Hex(Addr(g_other))},
      {L"{otherpid}", std::to_wstring(g_otherPid)}, {L"{unmapped}", Hex(Addr(g_unmapped))},
      {L"{noaccess}", Hex(Addr(g_noAccess))},  {L"{end}", Hex(Addr(g_record) + g_recordSize)},
  };
  for (const auto& k : keys) {
    for (size_t at; (at = text.find(k.key)) != std::wstring::npos;)
      text.replace(at, std::wcslen(k.key), k.value);
  }
  return text;
}

// ---- Damage to our own loader list --------------------------------------------------

struct ListEntry {
  ListEntry* flink;
  ListEntry* blink;
};

ListEntry* LoadOrderHead() {
  uint8_t* peb = nullptr;
  __asm__("movl %%fs:0x30, %0" : "=r"(peb));
  uint8_t* ldr = *reinterpret_cast<uint8_t**>(peb + 0x0C);
  return reinterpret_cast<ListEntry*>(ldr + 0x0C);
}

void DamageLoaderList(const std::wstring& kind) {
  ListEntry* head = LoadOrderHead();
  ListEntry* first = head->flink;
  if (kind == L"selfloop") {
    first->flink = first;
  } else if (kind == L"wild") {
    first->flink = reinterpret_cast<ListEntry*>(g_unmapped);
  } else if (kind == L"ring") {
    // Copies of the first entry (the executable's): each one reads as a module.
    constexpr int kCount = 20000;
    constexpr size_t kStride = 0x100;
    uint8_t* ring = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kCount * kStride, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!ring) return;
    for (int i = 0; i < kCount; ++i) {
      uint8_t* entry = ring + i * kStride;
      std::memcpy(entry, first, 0xA0);
      ListEntry* links = reinterpret_cast<ListEntry*>(entry);
      links->flink = reinterpret_cast<ListEntry*>(ring + ((i + 1) % kCount) * kStride);
      links->blink = reinterpret_cast<ListEntry*>(ring + ((i + kCount - 1) % kCount) * kStride);
    }
    head->flink = reinterpret_cast<ListEntry*>(ring);
  }
}

// ---- The report -----------------------------------------------------------------------

void FillRecord() {
  br::BugInfoBlock* r = reinterpret_cast<br::BugInfoBlock*>(g_record);
  r->dwStackBase = g_stackBase;
  r->dwStackLimit = g_stackLimit;
  if (g_options.privateStack) {
    r->dwStackBase = Addr(g_privateStack) + kPrivateStackSize;
    r->dwStackLimit = Addr(g_privateStack);
  }
  r->dwProcessId = GetCurrentProcessId();
  r->dwInitThreadId = GetCurrentThreadId();
  r->dwCrashThreadId = g_threadId;
  r->pTeb = g_teb;
  r->pPeb = *reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(g_teb) + 0x30);
  std::memcpy(&r->ExceptionRecord, g_pointers->ExceptionRecord, sizeof(EXCEPTION_RECORD));
  std::memcpy(&r->ContextRecord, g_pointers->ContextRecord, sizeof(CONTEXT));
  r->pExceptionPointers = Addr(g_pointers);
  r->pExtendedInfo = 0;
  g_fake->record = *g_pointers->ExceptionRecord;
  g_fake->record.NumberParameters = 0xFFFF;
  g_fake->context = *g_pointers->ContextRecord;
  g_fake->pointers.ExceptionRecord = &g_fake->record;
  g_fake->pointers.ContextRecord = &g_fake->context;
  for (const Put& p : g_options.puts) {
    if (p.byte) {
      if (p.offset < g_recordSize) g_record[p.offset] = static_cast<uint8_t>(Value(p.value));
    } else if (p.offset + 4 <= g_recordSize) {
      const uint32_t v = Value(p.value);
      std::memcpy(g_record + p.offset, &v, 4);
    }
  }
}

int Report() {
  FillRecord();
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  std::wstring cmd = L"\"" + g_options.reporter + L"\" " + Expand(g_options.cmdline, event, self);
  if (!g_options.loader.empty()) DamageLoaderList(g_options.loader);
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  const DWORD start = GetTickCount();
  if (!CreateProcessW(g_options.reporter.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &si, &pi)) {
    std::printf("hostile: outcome=start-failed reporter_exit=0 record_size=%u ms=0\n", g_recordSize);
    std::fflush(stdout);
    return 19;
  }
  // The test follows the reporter past our end through a handle of its own.
  HANDLE forParent = nullptr;
  if (g_options.parentPid) {
    HANDLE parent = OpenProcess(PROCESS_DUP_HANDLE, FALSE, g_options.parentPid);
    if (parent) {
      DuplicateHandle(GetCurrentProcess(), pi.hProcess, parent, &forParent,
                      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, 0);
      CloseHandle(parent);
    }
  }
  HANDLE waits[2] = {event, pi.hProcess};
  const DWORD w = WaitForMultipleObjects(2, waits, FALSE, g_options.waitMs);
  DWORD exitCode = STILL_ACTIVE;
  if (w == WAIT_OBJECT_0 + 1) GetExitCodeProcess(pi.hProcess, &exitCode);
  if (g_other) TerminateProcess(g_other, 0);
  const char* outcome = w == WAIT_OBJECT_0 ? "released" : w == WAIT_OBJECT_0 + 1 ? "reporter-exited" : "timed-out";
  const br::BugInfoBlock* r = reinterpret_cast<const br::BugInfoBlock*>(g_record);
  // Whether a reader of this process gets the record as its size now claims it, the way
  // the reporter reads it (a handle, not the pseudo-handle).
  bool readable = false;
  if (r->dwSize < 0x100000) {
    std::vector<uint8_t> copy(r->dwSize + 1);
    SIZE_T got = 0;
    readable = ReadProcessMemory(self, g_record, copy.data(), r->dwSize, &got) && got == r->dwSize;
  }
  std::printf("hostile: outcome=%s reporter_exit=%lu reporter_handle=%08X record_size=%u ms=%lu "
              "dwSize=%u readable=%d offsets=%u,%u,%u,%u,%u\n",
              outcome, static_cast<unsigned long>(exitCode), Addr(forParent), g_recordSize,
              static_cast<unsigned long>(GetTickCount() - start), r->dwSize, readable ? 1 : 0,
              r->offAppName,
              r->offAppCallName, r->offRestartPath, r->offRestartCmdLine, r->offExePath);
  std::fflush(stdout);
  return w == WAIT_OBJECT_0 ? 16 : w == WAIT_OBJECT_0 + 1 ? 17 : 18;
}

DWORD WINAPI ReportThread(void*) {
  const int code = Report();
  TerminateProcess(GetCurrentProcess(), code);
  return 0;
}

// First in line, before any frame-based handler: a damaged stack cannot keep it from
// running.
LONG WINAPI CrashHandler(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION ||
      InterlockedExchange(&g_reporting, 1) != 0) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  g_pointers = pointers;
  g_threadId = GetCurrentThreadId();
  NT_TIB* tib = nullptr;
  __asm__("movl %%fs:0x18, %0" : "=r"(tib));
  g_teb = Addr(tib);
  g_stackBase = Addr(tib->StackBase);
  g_stackLimit = Addr(tib->StackLimit);
  HANDLE worker = CreateThread(nullptr, 256 * 1024, ReportThread, nullptr, 0, nullptr);
  if (worker) WaitForSingleObject(worker, INFINITE);
  TerminateProcess(GetCurrentProcess(), 20);
  return EXCEPTION_CONTINUE_SEARCH;
}

// ---- The crash --------------------------------------------------------------------------

volatile uintptr_t g_badAddress = 0x10;
volatile int g_sink = 0;
uint32_t g_outerFrame = 0;  // frame of CrashLevel1: the damage stays below it

#define KEEP_FRAME __attribute__((noinline, noclone, optimize("no-omit-frame-pointer")))

KEEP_FRAME int CrashLeaf(int value) {
  uint32_t* ebp = static_cast<uint32_t*>(__builtin_frame_address(0));
  if (g_options.stack == L"selfloop") {
    // Our caller's saved frame pointer points at itself.
    uint32_t* callerFrame = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(*ebp));
    *callerFrame = Addr(callerFrame);
  } else if (g_options.stack == L"garbage") {
    uint32_t x = g_options.seed * 2654435761u + 1;
    for (uint32_t* p = ebp; Addr(p) + 4 <= g_outerFrame; ++p) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      *p = x;
    }
  }
  volatile int* bad = reinterpret_cast<volatile int*>(g_badAddress + value * 0);
  return *bad + value;
}

KEEP_FRAME int CrashLevel3(int value) {
  int r = CrashLeaf(value + 1);
  g_sink = g_sink + r;
  return r;
}

KEEP_FRAME int CrashLevel2(int value) {
  int r = CrashLevel3(value + 1);
  g_sink = g_sink + r;
  return r;
}

KEEP_FRAME int CrashLevel1(int value) {
  g_outerFrame = Addr(__builtin_frame_address(0));
  int r = 0;
  if (!g_options.dll.empty()) {
    HMODULE dll = LoadLibraryW(g_options.dll.c_str());
    using Entry = int (*)(int);
    Entry entry = dll ? reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(dll, "DllLevel1"))) : nullptr;
    if (!entry) {
      std::fprintf(stderr, "hostile: DLL not loaded, err=%lu\n", GetLastError());
      std::exit(1);
    }
    std::printf("hostile: dll_base=%08X\n", Addr(dll));
    std::fflush(stdout);
    r = entry(value);
  } else {
    r = CrashLevel2(value + 1);
  }
  g_sink = g_sink + r;
  return r;
}

void* g_savedEsp = nullptr;

void CrashOnPrivateStack() {
  void* top = g_privateStack + kPrivateStackSize - 64;
  __asm__ volatile(
      "movl %%esp, %0\n\t"
      "movl %1, %%esp\n\t"
      "pushl $7\n\t"
      "call *%2\n\t"
      "movl %0, %%esp\n\t"
      : "=m"(g_savedEsp)
      : "r"(top), "r"(&CrashLevel1)
      : "memory", "eax", "ecx", "edx");
}

// ---- Set-up -------------------------------------------------------------------------------

bool Prepare() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir = self;
  dir = dir.substr(0, dir.find_last_of(L'\\') + 1);
  if (g_options.reporter.empty()) g_options.reporter = dir + L"BugReport.exe";
  br_host::RecordSettings settings;
  settings.appName = L"hostile";
  settings.appCallName = L"Hostile Host";
  settings.restartPath = self;
  settings.exePath = g_options.exePath.empty() ? std::wstring(self) : g_options.exePath;
  settings.flags = g_options.flags;
  settings.verMajor = 4;
  settings.verMinor = 5;
  settings.verBuild = 6;
  std::vector<uint8_t> image = br_host::LayoutBugInfo(settings);
  if (image.empty()) return false;
  // The record ends exactly where its allocation does, so on Windows a read one byte
  // past it fails. (Wine reads unmapped and PAGE_NOACCESS memory as zeros; whether the
  // record as mutated can be read is reported by the output's "readable".)
  g_recordSize = static_cast<uint32_t>(image.size());
  const uint32_t pages = (g_recordSize + kPage - 1) / kPage;
  uint8_t* block = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, pages * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!block) return false;
  g_record = block + pages * kPage - g_recordSize;
  g_noAccess = static_cast<uint8_t*>(VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
  if (!g_noAccess) return false;
  std::memcpy(g_record, image.data(), image.size());
  std::vector<uint8_t> ext = br_host::LayoutExtInfo(7, 8, L"hostile ext");
  g_ext = static_cast<uint8_t*>(VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!g_ext) return false;
  std::memcpy(g_ext, ext.data(), ext.size());
  g_unmapped = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
  g_fake = static_cast<FakePointers*>(
      VirtualAlloc(nullptr, sizeof(FakePointers), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!g_fake) return false;
  if (g_options.privateStack) {
    g_privateStack = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kPrivateStackSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!g_privateStack) return false;
  }
  if (g_options.cmdline.find(L"{other") != std::wstring::npos) {
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --sleep 60000";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(self, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    SetHandleInformation(pi.hProcess, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    g_other = pi.hProcess;
    g_otherPid = pi.dwProcessId;
  }
  return true;
}

bool ParseArgs(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    const wchar_t* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!next && a != L"--private-stack") return false;
    if (a == L"--reporter") {
      g_options.reporter = argv[++i];
    } else if (a == L"--exe-path") {
      g_options.exePath = argv[++i];
    } else if (a == L"--flags") {
      g_options.flags = static_cast<uint32_t>(std::wcstoul(argv[++i], nullptr, 0));
    } else if (a == L"--put" || a == L"--byte") {
      std::wstring v = argv[++i];
      size_t eq = v.find(L'=');
      if (eq == std::wstring::npos) return false;
      g_options.puts.push_back(
          Put{static_cast<uint32_t>(std::wcstoul(v.c_str(), nullptr, 10)), v.substr(eq + 1), a == L"--byte"});
    } else if (a == L"--cmdline") {
      g_options.cmdline = argv[++i];
    } else if (a == L"--loader") {
      g_options.loader = argv[++i];
    } else if (a == L"--stack") {
      g_options.stack = argv[++i];
    } else if (a == L"--private-stack") {
      g_options.privateStack = true;
    } else if (a == L"--dll") {
      g_options.dll = argv[++i];
    } else if (a == L"--wait-ms") {
      g_options.waitMs = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
    } else if (a == L"--parent") {
      g_options.parentPid = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
    } else if (a == L"--seed") {
      g_options.seed = static_cast<uint32_t>(std::wcstoul(argv[++i], nullptr, 10));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--sleep") {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (!ParseArgs(argc, argv)) {
    std::fprintf(stderr, "hostile: bad arguments\n");
    return 1;
  }
  if (!Prepare()) {
    std::fprintf(stderr, "hostile: set-up failed, err=%lu\n", GetLastError());
    return 1;
  }
  AddVectoredExceptionHandler(1, CrashHandler);
  if (g_options.privateStack) {
    CrashOnPrivateStack();
  } else {
    CrashLevel1(1);
  }
  return 1;  // did not crash
}
