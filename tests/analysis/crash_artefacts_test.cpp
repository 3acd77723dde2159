// The crash artefacts of testhost.exe really crashing under Wine: first through a
// probe that runs the start-up sequence in place of the reporter and reports what it
// saw, then through BugReport.exe itself in silent mode (full dump on request, counter,
// release, termination and restart of the host).
#include "analysis/crash_artefacts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/report_files.h"
#include "core/persistent_state.h"
#include "base/scoped_handle.h"
#include "support/own_log.h"
#include "support/reporter_process.h"
#include "support/test_util.h"

namespace {

using br_test::BinDir;
using br_test::FileExists;
using br_test::ProcessTempDir;
using br_test::ReadFileBytes;

constexpr DWORD kHostReleased = 16;  // testhost's exit code once the reporter let it go

using br_test::Quote;

DWORD Hex(const std::string& text) { return strtoul(text.c_str(), nullptr, 16); }

// A dump file, mapped, read with DbgHelp's reader.
class Dump {
 public:
  explicit Dump(const std::wstring& path) {
    file_.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr));
    LARGE_INTEGER size = {};
    if (!file_ || !GetFileSizeEx(file_.get(), &size) || size.QuadPart == 0) return;
    size_ = static_cast<size_t>(size.QuadPart);
    mapping_.reset(CreateFileMappingW(file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (mapping_) base_ = MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 0);
  }
  ~Dump() {
    if (base_) UnmapViewOfFile(base_);
  }
  template <typename T>
  const T* Stream(ULONG type) const {
    PMINIDUMP_DIRECTORY dir = nullptr;
    void* data = nullptr;
    ULONG bytes = 0;
    if (!base_ || !MiniDumpReadDumpStream(base_, type, &dir, &data, &bytes)) return nullptr;
    const char* p = static_cast<const char*>(data);
    const char* start = static_cast<const char*>(base_);
    if (p < start || bytes < sizeof(T) || static_cast<size_t>(p - start) + bytes > size_) return nullptr;
    return static_cast<const T*>(data);
  }
  bool HasModule(const std::wstring& tail) const {
    const auto* list = Stream<MINIDUMP_MODULE_LIST>(ModuleListStream);
    if (!list) return false;
    for (ULONG32 i = 0; i < list->NumberOfModules; ++i) {
      RVA rva = list->Modules[i].ModuleNameRva;
      if (rva + sizeof(ULONG32) > size_) continue;
      const auto* s = reinterpret_cast<const MINIDUMP_STRING*>(static_cast<const char*>(base_) + rva);
      if (rva + sizeof(ULONG32) + s->Length > size_) continue;
      std::wstring name(s->Buffer, s->Length / sizeof(wchar_t));
      if (name.size() >= tail.size() &&
          _wcsicmp(name.c_str() + name.size() - tail.size(), tail.c_str()) == 0) {
        return true;
      }
    }
    return false;
  }
  // End of the stack memory the dump holds for thread `tid`, or 0.
  ULONG64 StackEnd(DWORD tid) const {
    const auto* list = Stream<MINIDUMP_THREAD_LIST>(ThreadListStream);
    if (!list) return 0;
    for (ULONG32 i = 0; i < list->NumberOfThreads; ++i) {
      const MINIDUMP_THREAD& t = list->Threads[i];
      if (t.ThreadId == tid) return t.Stack.StartOfMemoryRange + t.Stack.Memory.DataSize;
    }
    return 0;
  }

 private:
  br::ScopedFileHandle file_;
  br::ScopedKernelHandle mapping_;
  void* base_ = nullptr;
  size_t size_ = 0;
};

// Starts testhost.exe with `args` and waits for it; then waits (bounded) until the
// reporter it started, a child named `reporterExe`, has ended too. The reporter is
// opened while the host still runs, so one that ends right after the host is still
// waited for and its exit code read. (The name matters: Wine reuses process ids, and a
// long-lived process such as explorer.exe may name a parent id that the host was given
// later.) `reporterExit` gets the reporter's exit code, STILL_ACTIVE when it was not
// seen or has not ended.
DWORD RunHost(const std::wstring& args, bool* finished,
              const wchar_t* reporterExe = L"BugReport.exe", DWORD* reporterPid = nullptr,
              DWORD* reporterExit = nullptr) {
  std::wstring cmd = Quote(BinDir() + L"testhost.exe") + L" " + args;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  *finished = false;
  if (reporterExit) *reporterExit = STILL_ACTIVE;
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 0xFFFFFFFF;
  }
  br::ScopedKernelHandle process(pi.hProcess);
  CloseHandle(pi.hThread);
  br::ScopedKernelHandle reporter;
  DWORD reporterId = 0;
  const auto lookForReporter = [&] {
    if (reporter || (reporterId = br_test::ChildProcessNamed(pi.dwProcessId, reporterExe)) == 0) return;
    reporter.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, reporterId));
  };
  const DWORD start = GetTickCount();
  DWORD waited;
  while ((waited = WaitForSingleObject(process.get(), reporter ? 1000 : 20)) == WAIT_TIMEOUT &&
         GetTickCount() - start < 120000) {
    lookForReporter();
  }
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    return 0xFFFFFFFF;
  }
  lookForReporter();
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (reporterPid && reporterId) *reporterPid = reporterId;
  // The reporter goes on after releasing the host (a late full dump, restart, exit):
  // wait for its end, beyond the full dump's own limit. Not seen at all: it has ended.
  *finished = !reporter || WaitForSingleObject(reporter.get(), 240000) == WAIT_OBJECT_0;
  if (reporter && reporterExit) GetExitCodeProcess(reporter.get(), reporterExit);
  return code;
}

class CrashArtefactsTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t name[64];
    swprintf(name, 64, L"BrArtefacts%lu", GetCurrentProcessId());
    app_ = name;
    keyPath_ = GetAppRegistryKeyPath(app_);
    RegDeleteTreeW(HKEY_CURRENT_USER, keyPath_.c_str());
    reportDir_ = ProcessTempDir() + L"Velmora\\";
    br_test::RemoveTree(reportDir_);
    probeOut_ = ProcessTempDir() + L"probe.txt";
    DeleteFileW(probeOut_.c_str());
    SetEnvironmentVariableW(L"BR_PROBE_OUT", probeOut_.c_str());
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, keyPath_.c_str());
    for (const wchar_t* v : {L"BR_PROBE_SHIFT_BASE", L"BR_PROBE_NO_BOUNDS", L"BR_PROBE_FULL",
                             L"BR_PROBE_LATE_FULL", L"BR_PROBE_OTHER_TEB"}) {
      SetEnvironmentVariableW(v, nullptr);
    }
  }

  // `probeExit`, when given, gets the probe's exit code (STILL_ACTIVE when unknown).
  std::map<std::string, std::string> RunProbe(const std::wstring& hostArgs, DWORD* probeExit = nullptr) {
    bool finished = false;
    DWORD code = RunHost(hostArgs + L" --app-name " + app_ + L" --reporter " +
                             Quote(BinDir() + L"crash_artefacts_probe.exe"),
                         &finished, L"crash_artefacts_probe.exe", nullptr, probeExit);
    EXPECT_EQ(code, kHostReleased);
    return br_test::ReadKeyValueFile(probeOut_);
  }

  void PutDword(const wchar_t* name, DWORD value) {
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    br::ScopedRegKey key(raw);
    RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }
  void PutText(const wchar_t* name, const std::wstring& text) {
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    br::ScopedRegKey key(raw);
    RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  DWORD GetDword(const wchar_t* name) {
    DWORD value = 0xFFFFFFFF, size = sizeof(value);
    RegGetValueW(HKEY_CURRENT_USER, keyPath_.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return value;
  }
  bool ValueExists(const wchar_t* name) {
    return RegGetValueW(HKEY_CURRENT_USER, keyPath_.c_str(), name, RRF_RT_ANY, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
  }

  std::wstring app_;
  std::wstring keyPath_;
  std::wstring reportDir_;
  std::wstring probeOut_;
};

TEST_F(CrashArtefactsTest, StartUpSequenceWithReplacedStackBounds) {
  SetEnvironmentVariableW(L"BR_PROBE_SHIFT_BASE", L"1");
  auto probe = RunProbe(L"read-av --flags 4");
  ASSERT_FALSE(probe.empty()) << "the probe wrote nothing";
  const std::wstring title = reportDir_ + L"testhost";
  EXPECT_EQ(br_test::Widen(probe["mini"]), title + L".dmp");
  EXPECT_EQ(br_test::Widen(probe["mid"]), title + L"MidDump.dmp");
  EXPECT_EQ(br_test::Widen(probe["fullname"]), title + L"FullDump.dmp");
  EXPECT_EQ(br_test::Widen(probe["txt"]), title + L".txt");

  // The TIB carried the record's bounds while the dumps were written, and its own
  // bounds again afterwards.
  EXPECT_EQ(probe["patched"], "1");
  // Both dumps, the walk and the module table went by one walk of the loader list.
  EXPECT_EQ(probe["loader_walks"], "1");
  EXPECT_EQ(probe["baseafter"], probe["basebefore"]);
  EXPECT_EQ(probe["limitafter"], probe["limitbefore"]);
  const DWORD tid = Hex(probe["tid"]);
  for (const wchar_t* suffix : {L".dmp", L"MidDump.dmp"}) {
    SCOPED_TRACE(br_test::Narrow(suffix));
    Dump dump(title + suffix);
    const auto* exception = dump.Stream<MINIDUMP_EXCEPTION_STREAM>(ExceptionStream);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->ThreadId, tid);
    EXPECT_EQ(exception->ExceptionRecord.ExceptionCode, Hex(probe["code"]));
    EXPECT_EQ(exception->ExceptionRecord.ExceptionAddress, Hex(probe["address"]));
    EXPECT_TRUE(dump.HasModule(L"\\testhost.exe"));
    EXPECT_EQ(dump.StackEnd(tid), Hex(probe["recordbase"]));
    EXPECT_EQ(dump.Stream<MINIDUMP_MEMORY64_LIST>(Memory64ListStream), nullptr);
  }
  EXPECT_FALSE(FileExists(title + L"FullDump.dmp"));
  std::string text;
  ASSERT_TRUE(ReadFileBytes(title + L".txt", &text));
  EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
  EXPECT_GT(text.size(), 3u);

  // Timings of the stages, for the record of this run.
  std::printf("CreateCrashArtefacts stages (ms: first dump, walk, text, middle dump): %s\n",
              probe["timing"].c_str());
}

TEST_F(CrashArtefactsTest, NoBoundsInTheRecordLeavesTheTebAlone) {
  SetEnvironmentVariableW(L"BR_PROBE_NO_BOUNDS", L"1");
  auto probe = RunProbe(L"read-av --flags 4");
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(probe["patched"], "0");
  EXPECT_EQ(probe["baseafter"], probe["basebefore"]);
  Dump dump(reportDir_ + L"testhost.dmp");
  // The dump then holds the thread's stack up to its own base.
  EXPECT_EQ(dump.StackEnd(Hex(probe["tid"])), Hex(probe["basebefore"]));
}

// The patch writes into the TEB the record names: one of another thread is left alone
// and the crashed thread's dump keeps its own bounds.
TEST_F(CrashArtefactsTest, AnotherThreadsTebInTheRecordIsNotPatched) {
  SetEnvironmentVariableW(L"BR_PROBE_OTHER_TEB", L"1");
  SetEnvironmentVariableW(L"BR_PROBE_SHIFT_BASE", L"1");
  const std::wstring race = ProcessTempDir() + L"race.txt";
  auto probe = RunProbe(L"read-av --flags 4 --race " + Quote(race));
  ASSERT_FALSE(probe.empty());
  ASSERT_NE(Hex(probe["teb"]), 0u) << "no other thread found";
  EXPECT_EQ(probe["patched"], "0");
  EXPECT_EQ(probe["baseafter"], probe["basebefore"]);
  Dump dump(reportDir_ + L"testhost.dmp");
  EXPECT_NE(dump.StackEnd(Hex(probe["tid"])), Hex(probe["recordbase"]));
}

TEST_F(CrashArtefactsTest, NamesShareOneTick) {
  auto probe = RunProbe(L"dll-av --flags 0");
  ASSERT_FALSE(probe.empty());
  std::wstring mini = br_test::Widen(probe["mini"]);
  const std::wstring prefix = reportDir_ + L"testhost";
  ASSERT_EQ(mini.compare(0, prefix.size(), prefix), 0) << probe["mini"];
  ASSERT_GT(mini.size(), prefix.size() + 4);
  std::wstring tick = mini.substr(prefix.size(), mini.size() - prefix.size() - 4);
  EXPECT_EQ(tick.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  EXPECT_EQ(br_test::Widen(probe["mid"]), prefix + tick + L"MidDump.dmp");
  EXPECT_EQ(br_test::Widen(probe["txt"]), prefix + tick + L".txt");
  EXPECT_TRUE(FileExists(prefix + tick + L".dmp"));
  EXPECT_TRUE(FileExists(prefix + tick + L"MidDump.dmp"));
  EXPECT_TRUE(FileExists(prefix + tick + L".txt"));
}

TEST_F(CrashArtefactsTest, FullDumpClearsTheRequest) {
  PutDword(L"FullDump", 1);
  PutText(L"HASH", L"0123456789ABCDEF0123456789ABCDEF");
  SetEnvironmentVariableW(L"BR_PROBE_FULL", L"1");
  auto probe = RunProbe(L"write-av --flags 4");
  ASSERT_EQ(probe["full"], "1");
  EXPECT_EQ(GetDword(L"FullDump"), 0u);
  EXPECT_FALSE(ValueExists(L"HASH"));
  Dump dump(reportDir_ + L"testhostFullDump.dmp");
  const auto* memory = dump.Stream<MINIDUMP_MEMORY64_LIST>(Memory64ListStream);
  ASSERT_NE(memory, nullptr);
  EXPECT_GT(memory->NumberOfMemoryRanges, 10u);
  EXPECT_NE(dump.Stream<MINIDUMP_EXCEPTION_STREAM>(ExceptionStream), nullptr);
}

// A silent full dump that outlasts its wait is joined at the end of the run, after the
// host is gone, so exit never frees the crash context under a running dump thread.
TEST_F(CrashArtefactsTest, LateFullDumpIsJoinedBeforeExit) {
  SetEnvironmentVariableW(L"BR_PROBE_LATE_FULL", L"1");
  // The probe releases the host before it joins the dump; RunProbe waits for its end.
  DWORD probeExit = STILL_ACTIVE;
  auto probe = RunProbe(L"read-av --flags 4", &probeExit);
  // The probe returns 0 only after writing its output. Wine's dump writer (dbghelp)
  // sometimes ends the whole process, with code 0, when the host exits while the dump
  // still lists the host's threads (its "Couldn't open thread" fixme): the join is
  // never reached then, and there is nothing to check.
  if (probe.empty() && probeExit == 0)
    GTEST_SKIP() << "Wine ended the probe while its dump listed the exiting host's threads";
  ASSERT_EQ(probe["full"], "1") << "the dump finished within a zero wait: the late path was not taken";
  EXPECT_EQ(probe["late_joined"], "1");
}

// BugReport.exe itself, silent (2) and with plain names (4).
class SilentReportTest : public CrashArtefactsTest {
 protected:
  DWORD RunReporter(const std::wstring& hostArgs) {
    bool finished = false;
    DWORD code = RunHost(hostArgs + L" --app-name " + app_, &finished, L"BugReport.exe", &reporterPid_);
    EXPECT_TRUE(finished) << "the reporter did not end";
    return code;
  }
  DWORD reporterPid_ = 0;
};

TEST_F(SilentReportTest, RequestedFullDumpIsWrittenAndTheRequestCleared) {
  PutDword(L"FullDump", 2);
  EXPECT_EQ(RunReporter(L"read-av --flags 7"), kHostReleased);
  EXPECT_TRUE(FileExists(reportDir_ + L"testhost.dmp"));
  EXPECT_TRUE(FileExists(reportDir_ + L"testhostMidDump.dmp"));
  EXPECT_TRUE(FileExists(reportDir_ + L"testhost.txt"));
  Dump dump(reportDir_ + L"testhostFullDump.dmp");
  if (!dump.Stream<MINIDUMP_MEMORY64_LIST>(Memory64ListStream)) {
    // A silent run waits for the full dump only so long before it lets the host go and
    // ends; on a loaded machine the dump may take longer, and the log then says so.
    const std::string log = br_test::ProcessLogText(L"BugReport", reporterPid_);
    EXPECT_NE(log.find("full dump still running after"), std::string::npos)
        << "the full dump is incomplete and the reporter did not say it gave up waiting\n" << log;
  }
  EXPECT_EQ(GetDword(L"FullDump"), 0u);
  EXPECT_EQ(GetPrivateProfileIntW(app_.c_str(), L"CrashCount", 0,
                                  (reportDir_ + L"BREvent.ini").c_str()),
            1u);
}

TEST_F(SilentReportTest, RequestForAnotherCrashWritesNoFullDump) {
  PutDword(L"FullDump", 1);
  PutText(L"HASH", L"NOT-THIS-CRASH");
  EXPECT_EQ(RunReporter(L"read-av --flags 7"), kHostReleased);
  EXPECT_TRUE(FileExists(reportDir_ + L"testhost.dmp"));
  EXPECT_FALSE(FileExists(reportDir_ + L"testhostFullDump.dmp"));
  EXPECT_EQ(GetDword(L"FullDump"), 1u);
}

TEST_F(SilentReportTest, HostThatStaysIsTerminatedWith123) {
  EXPECT_EQ(RunReporter(L"read-av --flags 7 --ignore-event --ignore-ms 30000"), 123u);
}

TEST_F(SilentReportTest, RestartOnlyWithoutTheNoRestartBit) {
  const std::wstring victim = BinDir() + L"process_control_victim.exe";
  struct Case {
    const wchar_t* flags;
    bool restarts;
  };
  for (const Case& c : {Case{L"6", true}, Case{L"7", false}}) {
    SCOPED_TRACE(br_test::Narrow(c.flags));
    std::wstring marker = ProcessTempDir() + L"restarted_" + c.flags + L".txt";
    std::wstring restartCmd = L"\\\"" + victim + L"\\\" marker \\\"" + marker + L"\\\"";
    EXPECT_EQ(RunReporter(L"read-av --flags " + std::wstring(c.flags) + L" --restart-path " +
                          Quote(victim) + L" --restart-cmdline \"" + restartCmd + L"\""),
              kHostReleased);
    // The reporter has ended; a restarted program gets a moment to write its marker.
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
      seen = FileExists(marker);
      if (!seen) Sleep(100);
    }
    EXPECT_EQ(seen, c.restarts);
  }
}

}  // namespace
