// The capture stage of the real reporter, started by testhost.exe really crashing:
// what the dumps and the report text hold, and when the host is let go. The reporter
// runs as a copy under a name of this test's own, so the log lines printed on a failure
// are this run's.
#include <windows.h>
#include <dbghelp.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "core/persistent_state.h"
#include "resources/resource.h"
#include "support/reporter_process.h"
#include "support/test_util.h"

namespace {

using br_test::BinDir;
using br_test::Quote;

// A reporter of the test's own name and a TMP folder of its own for one crash.
class CaptureRun {
 public:
  explicit CaptureRun(const std::wstring& tag) {
    tag_ = tag + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount());
    reporter_ = BinDir() + L"BugReport" + tag_ + L".exe";
    copied_ = CopyFileW((BinDir() + L"BugReport.exe").c_str(), reporter_.c_str(), FALSE) != FALSE;
    temp_ = br_test::MakeTempSubdir(tag_);
  }
  ~CaptureRun() {
    DeleteFileW(reporter_.c_str());
    DeleteFileW(LogPath().c_str());
  }
  bool ready() const { return copied_; }
  const std::wstring& reporter() const { return reporter_; }
  const std::wstring& temp() const { return temp_; }
  // The report files of a run with plain names (flag 4), in the run's TMP folder.
  std::wstring ReportFile(const wchar_t* suffix) const {
    return temp_ + L"Velmora\\testhost" + suffix;
  }

  // Runs testhost.exe with `arguments` and this reporter, its output into a file of the
  // run (Output()); its exit code, or 259 when it had to be ended after `timeoutMs`.
  DWORD Crash(const std::wstring& arguments, DWORD timeoutMs) {
    const std::wstring cmd = Quote(BinDir() + L"testhost.exe") + L" " + arguments + L" --reporter " + Quote(reporter_);
    wchar_t saved[MAX_PATH] = {};
    GetEnvironmentVariableW(L"TMP", saved, MAX_PATH);
    SetEnvironmentVariableW(L"TMP", temp_.c_str());
    const br_test::ProcessResult run = br_test::RunProcessToFile(cmd, temp_ + L"stdout.txt", timeoutMs);
    SetEnvironmentVariableW(L"TMP", saved);
    return run.started ? run.exit_code : 258;
  }
  std::string Output() const {
    std::string text;
    br_test::ReadFileBytes(temp_ + L"stdout.txt", &text);
    return text;
  }

  // The reporter's log of this run as text (for failure messages).
  std::string Log() const {
    const std::wstring out = temp_ + L"log.txt";
    br_test::RunProcessToFile(Quote(BinDir() + L"zlgview.exe") + L" " + Quote(LogPath()), out, 60000);
    std::string text;
    br_test::ReadFileBytes(out, &text);
    return text;
  }

 private:
  std::wstring LogPath() const {
    wchar_t appData[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, TRUE);
    return std::wstring(appData) + L"\\Velmora\\Logs\\BugReport" + tag_ + L".zlg";
  }

  std::wstring tag_;
  std::wstring reporter_;
  std::wstring temp_;
  bool copied_ = false;
};

// A dump file read whole, its streams found by DbgHelp's own reader.
class Dump {
 public:
  explicit Dump(const std::wstring& path) { br_test::ReadFileBytes(path, &bytes_); }
  bool ok() const { return bytes_.size() > sizeof(MINIDUMP_HEADER); }
  size_t size() const { return bytes_.size(); }

  // The memory ranges of a full-memory dump, their count and their bytes; false when
  // there is no such list or the file ends before the memory it lists.
  bool FullMemory(uint64_t* ranges, uint64_t* bytes) const {
    const auto* list = Stream<MINIDUMP_MEMORY64_LIST>(Memory64ListStream);
    if (!list) return false;
    *ranges = list->NumberOfMemoryRanges;
    *bytes = 0;
    for (ULONG64 i = 0; i < list->NumberOfMemoryRanges; ++i) *bytes += list->MemoryRanges[i].DataSize;
    // The list is written before the memory it describes: a cut file still has it whole.
    return list->BaseRva + *bytes <= bytes_.size();
  }

  // The 32-bit word at `address` in the stack the dump holds for thread `tid`.
  bool StackWord(DWORD tid, uint32_t address, uint32_t* value) const {
    const auto* list = Stream<MINIDUMP_THREAD_LIST>(ThreadListStream);
    if (!list) return false;
    for (ULONG32 i = 0; i < list->NumberOfThreads; ++i) {
      const MINIDUMP_THREAD& t = list->Threads[i];
      if (t.ThreadId != tid) continue;
      const uint64_t start = t.Stack.StartOfMemoryRange;
      if (address < start || address + 4 > start + t.Stack.Memory.DataSize) return false;
      const uint64_t at = t.Stack.Memory.Rva + (address - start);
      if (at + 4 > bytes_.size()) return false;
      std::memcpy(value, bytes_.data() + at, 4);
      return true;
    }
    return false;
  }

 private:
  template <typename T>
  const T* Stream(ULONG type) const {
    MINIDUMP_DIRECTORY* dir = nullptr;
    void* data = nullptr;
    ULONG size = 0;
    if (!ok() || !MiniDumpReadDumpStream(const_cast<char*>(bytes_.data()), type, &dir, &data, &size) ||
        size < sizeof(T)) {
      return nullptr;
    }
    return static_cast<const T*>(data);
  }
  std::string bytes_;
};

// The DWORD at `index` of the report text's "DWORDs at teb:" line.
bool TebWord(const std::string& report, size_t index, uint32_t* value) {
  const std::string head = "DWORDs at teb:\r\n";
  size_t at = report.find(head);
  if (at == std::string::npos) return false;
  at += head.size() + index * 9;
  if (at + 8 > report.size()) return false;
  *value = static_cast<uint32_t>(std::strtoul(report.substr(at, 8).c_str(), nullptr, 16));
  return true;
}

// A host whose other thread keeps counting on its stack and into the crashed thread's
// TEB while the reporter works: the two dumps and the report text, written one after
// the other, all show the same moment, because the host stands still until released.
TEST(Capture, RacingThreadsShowOneMomentInDumpsAndReportText) {
  CaptureRun run(L"Race");
  ASSERT_TRUE(run.ready());
  const std::wstring raceFile = run.temp() + L"race.txt";
  const DWORD code = run.Crash(L"read-av --flags 7 --wait-ms 180000 --race " + Quote(raceFile), 240000);
  ASSERT_TRUE(code == 16 || code == 17) << "host exit " << code << "\n" << run.Log();
  auto race = br_test::ReadKeyValueFile(raceFile);
  const DWORD tid = std::strtoul(race["racer_tid"].c_str(), nullptr, 10);
  const uint32_t counter = std::strtoul(race["racer_counter"].c_str(), nullptr, 16);
  ASSERT_NE(tid, 0u);

  Dump mini(run.ReportFile(L".dmp"));
  Dump mid(run.ReportFile(L"MidDump.dmp"));
  uint32_t inMini = 0, inMid = 0, inTeb = 0;
  ASSERT_TRUE(mini.StackWord(tid, counter, &inMini)) << run.Log();
  ASSERT_TRUE(mid.StackWord(tid, counter, &inMid)) << run.Log();
  std::string report;
  ASSERT_TRUE(br_test::ReadFileBytes(run.ReportFile(L".txt"), &report));
  ASSERT_TRUE(TebWord(report, 5, &inTeb)) << report;  // NT_TIB's word at 0x14
  EXPECT_NE(inMini, 0u);
  EXPECT_EQ(inMini, inMid) << run.Log();
  // The racer writes its stack before the TEB: one less at most.
  EXPECT_TRUE(inTeb == inMini || inTeb + 1 == inMini) << inTeb << " vs " << inMini;
}

// The reporter `hostPid` started from `reporterPath`, or 0 while there is none.
DWORD ReporterOf(DWORD hostPid, const std::wstring& reporterPath) {
  return br_test::ChildProcessNamed(hostPid, reporterPath.substr(reporterPath.rfind(L'\\') + 1));
}

// One crash with a full dump requested and the progress window shown (flags 1: with a
// user interface, no restart). With `pressEsc` the window is closed the moment it shows.
// The report dialog that follows is closed. The host's exit code, 0 when a step failed.
DWORD CrashWithFullDump(CaptureRun& run, const std::wstring& app, bool pressEsc, bool* escClosedAtOnce) {
  std::wstring cmd = Quote(BinDir() + L"testhost.exe") + L" read-av --flags 5 --wait-ms 300000 --app-name " + app +
                     L" --reporter " + Quote(run.reporter());
  wchar_t saved[MAX_PATH] = {};
  GetEnvironmentVariableW(L"TMP", saved, MAX_PATH);
  SetEnvironmentVariableW(L"TMP", run.temp().c_str());
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  const BOOL started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"TMP", saved);
  if (!started) return 0;
  br::ScopedKernelHandle host(pi.hProcess);
  CloseHandle(pi.hThread);
  br::ScopedKernelHandle reporter;
  DWORD reporterPid = 0;
  bool windowSeen = false;
  const DWORD start = GetTickCount();
  // Host first, then the reporter; every wait is bounded.
  // A full dump of the host takes minutes on a loaded machine: the host waits longer
  // than the reporter's own limit for it.
  while (GetTickCount() - start < 330000) {
    const bool hostGone = WaitForSingleObject(host.get(), 20) == WAIT_OBJECT_0;
    if (!reporterPid && (reporterPid = ReporterOf(pi.dwProcessId, run.reporter())) != 0) {
      reporter.reset(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, reporterPid));
    }
    br_test::ReporterWindowSet windows = br_test::ReporterWindows(reporterPid);
    if (windows.progress && !windowSeen) {
      windowSeen = true;
      if (pressEsc) {
        const DWORD pressed = GetTickCount();
        PostMessageW(windows.progress, WM_KEYDOWN, VK_ESCAPE, 0);
        while (IsWindowVisible(windows.progress) && GetTickCount() - pressed < 5000) Sleep(5);
        *escClosedAtOnce = GetTickCount() - pressed < 1000;
      }
    }
    if (windows.other) PostMessageW(windows.other, WM_CLOSE, 0, 0);
    if (hostGone && (!reporter || WaitForSingleObject(reporter.get(), 0) == WAIT_OBJECT_0)) break;
  }
  for (HANDLE p : {host.get(), reporter.get()}) {
    if (p && WaitForSingleObject(p, 0) == WAIT_TIMEOUT) {
      TerminateProcess(p, 259);
      WaitForSingleObject(p, 5000);
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(host.get(), &code);
  return windowSeen ? code : 0;
}

// Esc takes the progress window away at once, but the host is let go only once the
// full dump is complete: it holds what an undisturbed run's dump holds.
TEST(Capture, FullDumpIsCompleteWhenTheProgressWindowIsClosedEarly) {
  const std::wstring app = L"BrCaptureFull" + std::to_wstring(GetCurrentProcessId());
  uint64_t ranges[2] = {}, bytes[2] = {};
  size_t sizes[2] = {};
  for (int esc = 0; esc < 2; ++esc) {
    SCOPED_TRACE(esc ? "Esc pressed" : "undisturbed");
    CaptureRun run(esc ? L"FullEsc" : L"Full");
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(SetFullDumpRequest(2, L"", app));
    bool closedAtOnce = false;
    EXPECT_EQ(CrashWithFullDump(run, app, esc != 0, &closedAtOnce), 16u) << run.Log();
    if (esc) {
      EXPECT_TRUE(closedAtOnce) << "Esc did not close the window at once";
    }
    Dump full(run.ReportFile(L"FullDump.dmp"));
    if (!full.FullMemory(&ranges[esc], &bytes[esc])) {
      // A machine so loaded that the dump outlasts the reporter's limit for full dumps
      // gets it given up on, by design; what still holds is that the host was let go
      // only after that.
      const std::string log = run.Log();
      const size_t abandoned = log.find("ms, abandoned, file=");
      ASSERT_NE(abandoned, std::string::npos) << "the full dump is broken and was not given up on\n" << log;
      ASSERT_LT(abandoned, log.find("通知崩溃进程退出")) << "the host was let go before the dump was given up on\n"
                                                        << log;
      std::printf("the full dump outlasted the reporter's limit and was given up on\n");
      RegDeleteTreeW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(app).c_str());
      return;
    }
    sizes[esc] = full.size();
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(app).c_str());
  std::printf("full dump: undisturbed %zu bytes in %llu ranges, Esc %zu bytes in %llu ranges\n", sizes[0],
              static_cast<unsigned long long>(ranges[0]), sizes[1], static_cast<unsigned long long>(ranges[1]));
  // Two crashes of the same host differ a little (heap, stacks), never by a cut.
  EXPECT_GT(sizes[1], sizes[0] * 95 / 100);
  EXPECT_GT(bytes[1], bytes[0] * 95 / 100);
  EXPECT_GT(ranges[1], ranges[0] * 95 / 100);
}

// A host that crashes while another of its threads holds the process heap's lock: its
// reporter was started at install time, so the crash path needs no heap, and the report
// is written and the host released. (Started at the crash instead, the host would wait
// for the lock until its time limit and beyond.)
TEST(Capture, WaitingReporterServesAHostWhoseHeapIsLocked) {
  CaptureRun run(L"HeapLock");
  ASSERT_TRUE(run.ready());
  const DWORD code = run.Crash(L"read-av --flags 7 --waiting --hold-heap-lock --wait-ms 180000", 240000);
  EXPECT_EQ(code, 16u) << run.Log();
  for (const wchar_t* suffix : {L".dmp", L"MidDump.dmp", L".txt"}) {
    EXPECT_TRUE(br_test::FileExists(run.ReportFile(suffix))) << br_test::Narrow(suffix);
  }
  std::string report;
  ASSERT_TRUE(br_test::ReadFileBytes(run.ReportFile(L".txt"), &report));
  EXPECT_NE(report.find("Crash Signature: "), std::string::npos);
}

// Without a crash the waiting reporter ends with its host, and reports nothing.
TEST(Capture, WaitingReporterEndsWithAHostThatDoesNotCrash) {
  CaptureRun run(L"NoCrash");
  ASSERT_TRUE(run.ready());
  ASSERT_EQ(run.Crash(L"read-av --waiting --no-crash", 60000), 0u) << run.Output();
  const std::string output = run.Output();
  const size_t at = output.find("waiting_pid=");
  ASSERT_NE(at, std::string::npos) << output;
  const DWORD pid = std::strtoul(output.c_str() + at + 12, nullptr, 10);
  ASSERT_NE(pid, 0u) << "no waiting reporter was started\n" << output;
  br::ScopedKernelHandle reporter(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (reporter) {  // it may be gone already
    ASSERT_EQ(WaitForSingleObject(reporter.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0)) << "it stayed";
    DWORD exitCode = 1;
    GetExitCodeProcess(reporter.get(), &exitCode);
    EXPECT_EQ(exitCode, 0u);
  }
  EXPECT_FALSE(br_test::FileExists(run.ReportFile(L".dmp")));
}

}  // namespace
