// testhost.exe: a sample host that installs the crash reporter and crashes on command.
// Run "testhost.exe --help" for the options.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "host/bug_host.h"
#include "host/record_text.h"
#include "host/testhost/crash_chain.h"
#include "core/persistent_state.h"
#include "logging/log.h"

namespace {

// Turns a command line into a crash with known properties and shows how the report of it ended.
// wmain parses the options into g_options, installs the reporter, puts TestHostFilter in place as
// the top-level exception filter, runs the requested preparations and calls RunCrash. Control then
// resurfaces in TestHostFilter, which has the library report the crash, prints the outcome and
// ends the process with a matching exit code. g_options is global because the filter is handed
// only the exception pointers. Files and log lines are written before the heap lock is taken,
// since code that needs the heap blocks afterwards.
const wchar_t kUsage[] =
    L"usage: testhost.exe <mode> [options]\n"
    L"modes:\n"
    L"  read-av          read of an unmapped address\n"
    L"  write-av         write to an unmapped address\n"
    L"  dll-av           read violation inside testhost_crash.dll\n"
    L"  dll-nofp-av      the same, in DLL code without frame pointers\n"
    L"  nofp-av          read violation in exe code without frame pointers\n"
    L"  recursion        --depth recursive calls, then a read violation\n"
    L"  stack-overflow   recursion until the stack is exhausted\n"
    L"  cpp-exception    a C++ exception nobody catches\n"
    L"  restarted        what the reporter starts again: says so and ends (code 0)\n"
    L"options:\n"
    L"  --flags N            dwFlags (1 no restart, 2 silent, 4 plain file names)\n"
    L"  --uin N              dwUin\n"
    L"  --lcid N             dwLcid\n"
    L"  --ext E1:E2:TEXT     pass an ExtInfoBlock with Ext1, Ext2, Ext3\n"
    L"  --extended TEXT      extended-info text\n"
    L"  --app-name TEXT      application name (default testhost)\n"
    L"  --call-name TEXT     application call name (default Test Host)\n"
    L"  --restart-path TEXT  restart path (default this exe)\n"
    L"  --restart-cmdline T  restart command line (default \"<this exe>\" restarted\n"
    L"                       when the restart path is this exe, else empty)\n"
    L"  --version A.B.C      application version (default 1.2.3)\n"
    L"  --stamp              set bStampBit\n"
    L"  --log-dll PATH:OFF   szLogDllPath and dwGetLogInfoOff (hex offset)\n"
    L"  --log-routine NAME   name export NAME of testhost_crash.dll as the record's\n"
    L"                       log-collection routine\n"
    L"  --log-lines TAG:N    before crashing, log N lines \"line <i> of TAG\" under module\n"
    L"                       tag TAG (may be given more than once)\n"
    L"  --package-bytes N    before crashing, write N random bytes to %TEMP%\\<app name>\n"
    L"                       -package.bin and name it in the application's ExtRptFile,\n"
    L"                       so the detail package grows by about N bytes\n"
    L"  --depth N            recursion depth (default 50)\n"
    L"  --reporter PATH      program to start instead of BugReport.exe beside us\n"
    L"  --no-process-handle  pass process handle 0 (the reporter opens us by id)\n"
    L"  --wait-ms N          longest wait for the reporter (default 180000)\n"
    L"  --ignore-event       once released, do not exit: sleep --ignore-ms (default 60000)\n"
    L"  --ignore-ms N\n"
    L"  --expect FILE        before crashing, write the crash's call chain and the load\n"
    L"                       addresses of the exe and the DLL (key=hex per line)\n"
    L"  --record-out FILE    after the report, write the record as we laid it out\n"
    L"  --waiting            start the reporter at install time, waiting for the crash\n"
    L"  --hold-heap-lock     crash while another thread holds the process heap's lock\n"
    L"  --no-crash           install, print the waiting reporter's process id, exit 0\n"
    L"  --race FILE          before crashing, start a thread that keeps counting on its\n"
    L"                       stack and into the crashing thread's TEB (word 0x14); FILE\n"
    L"                       gets its thread id and the counter's address\n"
    L"exit code after a report: 16 released, 17 reporter exited, 18 timed out,\n"
    L"  19 reporter not started, 20 other failure; 1 bad usage\n";

// Filled by ParseArgs before the reporter is installed. The member initialisers are the defaults
// the usage text promises, so a changed default has to be changed in both places.
struct Options {
  CrashMode mode = CrashMode::kReadAv;
  int depth = 50;
  bool ignoreEvent = false;
  // Read only when ignoreEvent is set; --ignore-ms alone changes nothing.
  DWORD ignoreMs = 60000;
  std::wstring expectFile;
  std::wstring recordOut;
  std::wstring raceFile;
  bool holdHeapLock = false;
  bool noCrash = false;
  // Narrow because export names are; empty means the record's routine is left as the other options
  // set it.
  std::string logRoutine;
  // One (tag, line count) pair per --log-lines, kept in command-line order.
  std::vector<std::pair<std::wstring, uint32_t>> logLines;
  // Separate from the size, so that --package-bytes 0 still creates an empty file and registers
  // it.
  bool writePackageFile = false;
  uint32_t packageBytes = 0;
  br_host::ReporterSettings settings;
};

Options g_options;

// Succeeds only when the whole text is a number. Base 0 lets the prefix choose the radix: "16" and
// "0x10" both give 16, and "010" gives 8. *value is left alone on failure.
bool ParseNumber(const wchar_t* text, uint32_t* value) {
  wchar_t* end = nullptr;
  unsigned long v = std::wcstoul(text, &end, 0);
  // An empty string also leaves end at a terminator, so it needs its own test; "12x" fails because
  // end stops at the x.
  if (!*text || *end) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Leaves *mode untouched when nothing matches, which lets ParseArgs try it on any leftover
// argument. "restarted" is absent from the table because wmain handles that word before parsing.
bool ParseMode(const std::wstring& name, CrashMode* mode) {
  static const struct { const wchar_t* name; CrashMode mode; } kModes[] = {
      {L"read-av", CrashMode::kReadAv},         {L"write-av", CrashMode::kWriteAv},
      {L"dll-av", CrashMode::kDll},             {L"dll-nofp-av", CrashMode::kDllNofp},
      {L"nofp-av", CrashMode::kNofp},           {L"recursion", CrashMode::kRecursion},
      {L"stack-overflow", CrashMode::kStackOverflow}, {L"cpp-exception", CrashMode::kCppException},
  };
  for (const auto& m : kModes) {
    if (name == m.name) {
      *mode = m.mode;
      return true;
    }
  }
  return false;
}

// Walks the arguments once, each branch consuming its option and, through take, the value after
// it. Returns false for a malformed argument or when no mode was named; *o may be partly filled by
// then, so the caller must not go on with it.
bool ParseArgs(int argc, wchar_t** argv, Options* o) {
  br_host::RecordSettings& r = o->settings.record;
  r.appName = L"testhost";
  r.appCallName = L"Test Host";
  r.verMajor = 1;
  r.verMinor = 2;
  r.verBuild = 3;
  bool haveMode = false;
  // The sample starts its reporter at the crash unless --waiting asks otherwise: the
  // stand-in reporters of the tests take the record as soon as they start.
  o->settings.waitingReporter = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    // Null at the last argument. The branches that need a value test it first, so a missing value
    // drops through to the bad-argument case and no string is built from a null pointer.
    const wchar_t* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // Advances i as well as returning the value; otherwise the loop would see the value again as
    // an option of its own.
    auto take = [&]() -> const wchar_t* { return next ? argv[++i] : nullptr; };
    uint32_t n = 0;
    if (a == L"--help" || a == L"-h" || a == L"/?") {
      std::fputws(kUsage, stdout);
      std::exit(0);
    } else if (a == L"--flags" && next && ParseNumber(take(), &n)) {
      r.flags = n;
    } else if (a == L"--uin" && next && ParseNumber(take(), &n)) {
      r.uin = n;
    } else if (a == L"--lcid" && next && ParseNumber(take(), &n)) {
      r.lcid = n;
    } else if (a == L"--depth" && next && ParseNumber(take(), &n)) {
      o->depth = static_cast<int>(n);
    } else if (a == L"--wait-ms" && next && ParseNumber(take(), &n)) {
      o->settings.waitLimitMs = n;
    } else if (a == L"--ignore-ms" && next && ParseNumber(take(), &n)) {
      o->ignoreMs = n;
    } else if (a == L"--ext" && next) {
      std::wstring v = take();
      // Only the first two colons separate, so the text may hold more: "1:0x20:a:b" gives Ext1 1,
      // Ext2 32 and Ext3 "a:b". The second search is skipped when the first found nothing, as npos
      // + 1 would wrap to 0.
      size_t c1 = v.find(L':');
      size_t c2 = c1 == std::wstring::npos ? c1 : v.find(L':', c1 + 1);
      uint32_t e1 = 0, e2 = 0;
      if (c2 == std::wstring::npos || !ParseNumber(v.substr(0, c1).c_str(), &e1) ||
          !ParseNumber(v.substr(c1 + 1, c2 - c1 - 1).c_str(), &e2))
        return false;
      o->settings.withExtInfo = true;
      o->settings.ext1 = e1;
      o->settings.ext2 = e2;
      o->settings.ext3 = v.substr(c2 + 1);
    } else if (a == L"--extended" && next) {
      o->settings.extendedInfo = take();
    } else if (a == L"--app-name" && next) {
      r.appName = take();
    } else if (a == L"--call-name" && next) {
      r.appCallName = take();
    } else if (a == L"--restart-path" && next) {
      r.restartPath = take();
    } else if (a == L"--restart-cmdline" && next) {
      r.restartCmdLine = take();
    } else if (a == L"--version" && next) {
      unsigned major = 0, minor = 0;
      unsigned long build = 0;
      // All three parts are required: "1.2" converts only two and is refused.
      if (swscanf(take(), L"%u.%u.%lu", &major, &minor, &build) != 3) return false;
      r.verMajor = static_cast<uint16_t>(major);
      r.verMinor = static_cast<uint16_t>(minor);
      r.verBuild = static_cast<uint32_t>(build);
    } else if (a == L"--stamp") {
      r.stampBit = 1;
    } else if (a == L"--log-dll" && next) {
      std::wstring v = take();
      // Searches from the right because a full path has a colon after its drive letter:
      // "C:\a.dll:1A0" splits into "C:\a.dll" and offset 0x1A0.
      size_t colon = v.rfind(L':');
      if (colon == std::wstring::npos) return false;
      r.logDllPath = v.substr(0, colon);
      r.getLogInfoOff = static_cast<uint32_t>(std::wcstoul(v.c_str() + colon + 1, nullptr, 16));
    } else if (a == L"--log-routine" && next) {
      std::wstring v = take();
      // Narrows character by character, which is exact for ASCII names.
      o->logRoutine.assign(v.begin(), v.end());
    } else if (a == L"--log-lines" && next) {
      std::wstring v = take();
      // The last colon separates, so a tag may contain colons: "a:b:3" means three lines under
      // "a:b".
      size_t colon = v.rfind(L':');
      if (colon == std::wstring::npos || !ParseNumber(v.c_str() + colon + 1, &n)) return false;
      o->logLines.emplace_back(v.substr(0, colon), n);
    } else if (a == L"--package-bytes" && next && ParseNumber(take(), &n)) {
      o->writePackageFile = true;
      o->packageBytes = n;
    } else if (a == L"--reporter" && next) {
      o->settings.reporterPath = take();
    } else if (a == L"--no-process-handle") {
      o->settings.passProcessHandle = false;
    } else if (a == L"--ignore-event") {
      o->ignoreEvent = true;
    } else if (a == L"--expect" && next) {
      o->expectFile = take();
    } else if (a == L"--record-out" && next) {
      o->recordOut = take();
    } else if (a == L"--waiting") {
      o->settings.waitingReporter = true;
    } else if (a == L"--hold-heap-lock") {
      o->holdHeapLock = true;
    } else if (a == L"--no-crash") {
      o->noCrash = true;
    } else if (a == L"--race" && next) {
      o->raceFile = take();
    } else if (!haveMode && ParseMode(a, &o->mode)) {
      // From here on a second mode name is no longer accepted and ends as a bad argument.
      haveMode = true;
    } else {
      // Names the option even when its value was at fault: "--depth abc" fails its branch's number
      // test, matches no later branch and is printed as "--depth".
      std::fwprintf(stderr, L"testhost: bad argument: %ls\n", a.c_str());
      return false;
    }
  }
  // Runs after the loop so that the order of the options does not matter. A restart path given
  // explicitly skips the whole block, and an unset command line then stays empty.
  if (r.restartPath.empty()) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    r.restartPath = self;
    // Started again by the reporter, we only say so and end.
    if (r.restartCmdLine.empty()) r.restartCmdLine = L"\"" + r.restartPath + L"\" restarted";
  }
  // Options alone are not enough: "--depth 5" without a mode returns false, and wmain prints the
  // usage.
  return haveMode;
}

// Replaces an existing file. A short write counts as failure, so a true result means the whole
// text was accepted.
bool WriteText(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == text.size();
}

// Eight upper-case hex digits, zero-padded: address 0x401000 under key "frame0" becomes
// "frame0=00401000". The cast through unsigned long fits the 32-bit addresses this program works
// with.
std::string HexLine(const std::string& key, const void* address) {
  char text[160];
  std::snprintf(text, sizeof(text), "%s=%08lX\n", key.c_str(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

// Writes what a stack walk of the coming crash should find. It has to run in the crashing process
// itself, because the load addresses hold for this run. A DLL that did not load shows as
// dll_base=00000000.
bool WriteExpect(const Options& o, HMODULE dll) {
  std::string text = HexLine("exe_base", GetModuleHandleW(nullptr));
  text += HexLine("dll_base", dll);
  text += HexLine("fault_address", reinterpret_cast<const void*>(
                                       static_cast<uintptr_t>(FaultAddress(o.mode))));
  std::vector<ChainFrame> chain = ExpectedChain(o.mode, o.depth, dll);
  char key[32];
  std::snprintf(key, sizeof(key), "%u", static_cast<unsigned>(chain.size()));
  text += std::string("frames=") + key + "\n";
  // Two lines per frame, innermost first as ExpectedChain orders them: "frame0=<entry>" and then
  // "frame0_name=<function>". The addresses are function entries, so a return address in the walk
  // lies beyond its entry and does not equal it.
  for (size_t i = 0; i < chain.size(); ++i) {
    std::snprintf(key, sizeof(key), "frame%u", static_cast<unsigned>(i));
    text += HexLine(key, chain[i].address);
    text += std::string(key) + "_name=" + chain[i].name + "\n";
  }
  return WriteText(o.expectFile, text);
}

// The offset counts bytes from the start of the block, hence the step through a byte pointer. The
// copy ends at the string's terminator.
std::wstring RecordString(const br::BugInfoBlock* r, uint32_t offset) {
  return reinterpret_cast<const wchar_t*>(reinterpret_cast<const uint8_t*>(r) + offset);
}

// Called after ReportCrash, when the crash-time fields have been filled in place; an earlier call
// would describe a record without them.
void WriteRecordOut(const Options& o) {
  const br::BugInfoBlock* r = br_host::PreparedBugInfo();
  if (!r || o.recordOut.empty()) return;
  br_host::RecordStrings s;
  s.appName = RecordString(r, r->offAppName);
  s.appCallName = RecordString(r, r->offAppCallName);
  s.restartPath = RecordString(r, r->offRestartPath);
  s.restartCmdLine = RecordString(r, r->offRestartCmdLine);
  s.exePath = RecordString(r, r->offExePath);
  if (br_host::PreparedExtendedInfo()) s.extendedInfo = br_host::PreparedExtendedInfo();
  if (const br::ExtInfoBlock* e = br_host::PreparedExtInfo()) {
    s.hasExt = true;
    s.ext1 = e->Ext1;
    s.ext2 = e->Ext2;
    s.ext3 = e->Ext3;
  }
  WriteText(o.recordOut, br_host::DescribeRecord(*r, s));
}

// A file of `bytes` random bytes in our temp folder, listed as the application's one
// extra report file: the package then grows by that much, as deflate cannot shrink it.
bool WritePackageFile(const std::wstring& appName, uint32_t bytes) {
  wchar_t temp[MAX_PATH] = {};
  const DWORD n = GetTempPathW(MAX_PATH, temp);
  if (n == 0 || n >= MAX_PATH) return false;
  // GetTempPathW returns the folder with its trailing backslash, so none is added here.
  const std::wstring path = std::wstring(temp) + appName + L"-package.bin";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // splitmix64, seeded per run so no two runs send the same package.
  uint64_t state = (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount();
  // 8192 words of 8 bytes make 65536 bytes per write, so the size asked for does not decide the
  // memory used.
  std::vector<uint64_t> block(8192);
  bool ok = true;
  for (uint32_t left = bytes; ok && left > 0;) {
    for (uint64_t& word : block) {
      uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
    // The last write is cut to what remains: 100000 bytes go out as 65536 and then 34464. As chunk
    // never exceeds left, the subtraction below cannot wrap.
    const DWORD chunk = left < block.size() * 8 ? left : static_cast<DWORD>(block.size() * 8);
    DWORD written = 0;
    ok = WriteFile(file, block.data(), chunk, &written, nullptr) && written == chunk;
    left -= chunk;
  }
  CloseHandle(file);
  HKEY key = nullptr;
  if (!ok || RegCreateKeyExW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(appName).c_str(), 0, nullptr, 0,
                             KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The size is in bytes and includes the terminator, as REG_SZ data requires. The value is set
  // only after the file was written in full, and both stay behind when the process ends.
  ok = RegSetValueExW(key, L"ExtRptFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                      static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// The racer: rewrites memory while the crash is captured, so a capture that lets the
// process run shows different values in its dumps and its report text.
struct RaceState {
  volatile DWORD* tebSlot = nullptr;  // ArbitraryUserPointer of the crashing thread
  volatile DWORD* counter = nullptr;  // set by the racer: a word on its own stack
  HANDLE started = nullptr;
};
RaceState g_race;

DWORD WINAPI RaceThread(void*) {
  volatile DWORD counter = 0;
  // Publishing the address of a local is valid because this thread never leaves the function. It
  // must be stored before the event is set, as StartRace reads it as soon as its wait ends.
  g_race.counter = &counter;
  SetEvent(g_race.started);
  for (;;) {
    // Stack first, TEB second: at any one moment the TEB word is the counter or one less.
    counter = counter + 1;
    *g_race.tebSlot = counter;
  }
}

// Must be called on the thread that will crash, since the fs segment leads to the calling thread's
// own TEB; wmain calls both this and RunCrash. The file gets a decimal "racer_tid" line and a hex
// "racer_counter" line.
bool StartRace(const std::wstring& file) {
  uint8_t* teb = nullptr;
  __asm__("movl %%fs:0x18, %0" : "=r"(teb));  // the TEB's own address
  // Set before the thread is created, because the racer writes through this pointer right after
  // signalling.
  g_race.tebSlot = reinterpret_cast<volatile DWORD*>(teb + 0x14);
  g_race.started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE thread = g_race.started ? CreateThread(nullptr, 0, RaceThread, nullptr, 0, &tid) : nullptr;
  if (!thread || WaitForSingleObject(g_race.started, 30000) != WAIT_OBJECT_0) return false;
  CloseHandle(thread);
  char line[32];
  std::snprintf(line, sizeof(line), "racer_tid=%lu\n", static_cast<unsigned long>(tid));
  return WriteText(file, line + HexLine("racer_counter", const_cast<DWORD*>(g_race.counter)));
}

// Takes the process heap's lock and keeps it: whatever needs the heap after that waits
// for ever.
DWORD WINAPI HeapLockThread(void* locked) {
  // The lock belongs to the thread that took it, so this thread must neither unlock nor end. The
  // event is set only once the lock is held.
  HeapLock(GetProcessHeap());
  SetEvent(static_cast<HANDLE>(locked));
  for (;;) Sleep(INFINITE);
}

// Returns true once the other thread reports the lock as held. Closing the thread handle does not
// end the thread, so the lock outlasts this call.
bool HoldHeapLock() {
  HANDLE locked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = locked ? CreateThread(nullptr, 0, HeapLockThread, locked, 0, nullptr) : nullptr;
  const bool held = thread && WaitForSingleObject(locked, 30000) == WAIT_OBJECT_0;
  if (thread) CloseHandle(thread);
  if (locked) CloseHandle(locked);
  return held;
}

// Our own filter around the library's report, to show the outcome and to play a host
// that does not end when it is told to.
LONG WINAPI TestHostFilter(EXCEPTION_POINTERS* pointers) {
  // The report comes first: the record file and the process id, exit code and duration printed
  // below all describe its result.
  br_host::ReportOutcome outcome = br_host::ReportCrash(pointers);
  WriteRecordOut(g_options);
  // Stands for each outcome the switch does not name, matching "20 other failure" in the usage
  // text.
  int code = 20;
  const char* name = "failed";
  switch (outcome) {
    case br_host::ReportOutcome::kEventSignalled: code = 16; name = "released"; break;
    case br_host::ReportOutcome::kReporterExited: code = 17; name = "reporter-exited"; break;
    case br_host::ReportOutcome::kTimedOut: code = 18; name = "timed-out"; break;
    case br_host::ReportOutcome::kStartFailed: code = 19; name = "start-failed"; break;
    default: break;
  }
  std::printf("testhost: outcome=%s reporter_pid=%lu reporter_exit=%lu report_ms=%lu\n", name,
              static_cast<unsigned long>(br_host::LastReporterProcessId()),
              static_cast<unsigned long>(br_host::LastReporterExitCode()),
              static_cast<unsigned long>(br_host::LastReportMilliseconds()));
  // TerminateProcess does not flush stdio buffers, so without this the line could be lost when
  // stdout is a pipe or a file.
  std::fflush(stdout);
  // Applies after every outcome, not just a release; the exit code still tells which one it was.
  if (g_options.ignoreEvent) Sleep(g_options.ignoreMs);
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Checked before parsing, so the restarted instance installs no reporter and cannot crash into
  // another round. It must be the sole argument, as in the default restart command line.
  if (argc == 2 && wcscmp(argv[1], L"restarted") == 0) {
    std::fputws(L"testhost: started again by the crash reporter; nothing more to do\n", stdout);
    return 0;
  }
  if (!ParseArgs(argc, argv, &g_options)) {
    std::fputws(kUsage, stderr);
    return 1;
  }
  HMODULE dll = LoadLibraryW(L"testhost_crash.dll");
  // The library is loaded for every mode, since WriteExpect and the log routine use it too, but
  // its absence is fatal here only for the modes that crash inside it.
  if (!dll && (g_options.mode == CrashMode::kDll || g_options.mode == CrashMode::kDllNofp)) {
    std::fwprintf(stderr, L"testhost: testhost_crash.dll not loaded, err=%lu\n", GetLastError());
    return 1;
  }
  // Has to precede the install, which is handed the settings holding this record.
  if (!g_options.logRoutine.empty() &&
      !br_host::NameLogCollectionRoutine(&g_options.settings.record, dll, g_options.logRoutine.c_str())) {
    std::fwprintf(stderr, L"testhost: no log-collection routine %hs\n", g_options.logRoutine.c_str());
    return 1;
  }
  if (!br_host::InstallCrashReporter(g_options.settings)) {
    std::fwprintf(stderr, L"testhost: crash reporter not installed\n");
    return 1;
  }
  // A process has one top-level filter and the latest call wins, so this comes after the install.
  SetUnhandledExceptionFilter(TestHostFilter);
  // Leaves before any of the crash preparations, so --expect, --race, --package-bytes and
  // --log-lines have no effect together with --no-crash.
  if (g_options.noCrash) {
    std::printf("testhost: waiting_pid=%lu\n", static_cast<unsigned long>(br_host::WaitingReporterProcessId()));
    std::fflush(stdout);
    return 0;
  }
  if (!g_options.expectFile.empty() && !WriteExpect(g_options, dll)) {
    std::fwprintf(stderr, L"testhost: cannot write %ls\n", g_options.expectFile.c_str());
    return 1;
  }
  if (!g_options.raceFile.empty() && !StartRace(g_options.raceFile)) {
    std::fwprintf(stderr, L"testhost: racer not started\n");
    return 1;
  }
  if (g_options.writePackageFile &&
      !WritePackageFile(g_options.settings.record.appName, g_options.packageBytes)) {
    std::fwprintf(stderr, L"testhost: package file not written\n");
    return 1;
  }
  for (const auto& lines : g_options.logLines) {
    for (uint32_t i = 0; i < lines.second; ++i) {
      Log(lines.first.c_str(), L"line %lu of %s", static_cast<unsigned long>(i), lines.first.c_str());
    }
  }
  Log(L"testhost", L"crashing now, pid=%lu", GetCurrentProcessId());
  std::printf("testhost: pid=%lu crashing\n", static_cast<unsigned long>(GetCurrentProcessId()));
  // Flushed now because the filter ends the process without the normal exit, and a reader may want
  // the process id before the report is done.
  std::fflush(stdout);
  // Kept as the last step before the crash: the logging and printing above may need the heap, and
  // this thread would then wait for ever.
  if (g_options.holdHeapLock && !HoldHeapLock()) {
    std::fwprintf(stderr, L"testhost: heap lock not taken\n");
    return 1;
  }
  RunCrash(g_options.mode, g_options.depth, dll);
  return 0;
}
