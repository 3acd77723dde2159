// testhost.exe really crashes under Wine and starts a reporter. With record_probe.exe
// as the reporter, every field and string the host laid out must be what the
// reporter's loader holds; with the real BugReport.exe, the run must end and release
// the host.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "base/scoped_handle.h"
#include "support/test_util.h"

namespace {

using br_test::BinDir;
using Fields = std::map<std::string, std::string>;

struct HostRun {
  bool started = false;
  bool timedOut = false;
  DWORD exitCode = 0;
  DWORD pid = 0;
  std::string output;  // the host's stdout
  Fields outcome;      // the key=value pairs of its "outcome=" line
  // With watchReporter: the reporter named on that line, followed past the host's end.
  bool reporterSeen = false;
  bool reporterTimedOut = false;
  DWORD reporterExitCode = 0;
  DWORD reporterAfterHostMs = 0;  // from the host's end to the reporter's
};

Fields ParseFields(const std::string& text, char separator) {
  Fields fields;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, separator)) {
    if (!item.empty() && item.back() == '\r') item.pop_back();
    size_t eq = item.find('=');
    if (eq != std::string::npos) fields[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return fields;
}

Fields ReadFields(const std::wstring& path) {
  std::string text;
  if (!br_test::ReadFileBytes(path, &text)) return {};
  return ParseFields(text, '\n');
}

// Starts `commandLine` with stdout into a file and waits at most `timeoutMs`. With
// `watchReporter`, catches the reporter's process from the host's outcome line while
// the host still runs (the reporter outlives it) and waits for it as well.
HostRun RunCaptured(const std::wstring& commandLine, DWORD timeoutMs, bool watchReporter = false) {
  HostRun run;
  static int runs = 0;
  std::wstring outPath = br_test::MakeTempSubdir(L"run" + std::to_wstring(++runs)) + L"stdout.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  br::ScopedFileHandle out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr));
  if (!out) return run;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out.get();
  si.hStdError = out.get();
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi = {};
  std::wstring cmd = commandLine;
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return run;
  br::ScopedKernelHandle process(pi.hProcess);
  br::ScopedKernelHandle thread(pi.hThread);
  run.started = true;
  run.pid = pi.dwProcessId;
  br::ScopedKernelHandle reporter;
  const DWORD start = GetTickCount();
  DWORD wait = WAIT_TIMEOUT;
  auto catchReporter = [&]() {
    std::string sofar;
    if (!watchReporter || reporter || !br_test::ReadFileBytes(outPath, &sofar)) return;
    size_t at = sofar.find("reporter_pid=");
    if (at == std::string::npos || sofar.find('\n', at) == std::string::npos) return;
    DWORD pid = std::stoul(sofar.substr(at + 13));
    reporter.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  };
  while ((wait = WaitForSingleObject(process.get(), watchReporter ? 10 : timeoutMs)) ==
             WAIT_TIMEOUT &&
         GetTickCount() - start < timeoutMs) {
    catchReporter();
  }
  catchReporter();  // the host may print and end between two looks
  if (wait != WAIT_OBJECT_0) {
    run.timedOut = true;
    TerminateProcess(process.get(), 259);
    WaitForSingleObject(process.get(), 5000);
  }
  if (reporter) {
    run.reporterSeen = true;
    const DWORD hostEnd = GetTickCount();
    if (WaitForSingleObject(reporter.get(), timeoutMs) != WAIT_OBJECT_0) {
      run.reporterTimedOut = true;
      TerminateProcess(reporter.get(), 259);
      WaitForSingleObject(reporter.get(), 5000);
    }
    run.reporterAfterHostMs = GetTickCount() - hostEnd;
    GetExitCodeProcess(reporter.get(), &run.reporterExitCode);
  }
  GetExitCodeProcess(process.get(), &run.exitCode);
  out.reset();
  br_test::ReadFileBytes(outPath, &run.output);
  size_t at = run.output.find("outcome=");
  if (at != std::string::npos)
    run.outcome = ParseFields(run.output.substr(at, run.output.find('\n', at) - at), ' ');
  return run;
}

bool RunningOnWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}


uint32_t Hex(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? 0xDEADBEEF : static_cast<uint32_t>(std::stoul(it->second, nullptr, 16));
}

// Hex of the UTF-16 code units, as the record text writes strings.
std::string Utf16Hex(const std::wstring& text) {
  std::string out;
  char byte[3];
  for (wchar_t c : text) {
    std::snprintf(byte, sizeof(byte), "%02X", c & 0xFF);
    out += byte;
    std::snprintf(byte, sizeof(byte), "%02X", (c >> 8) & 0xFF);
    out += byte;
  }
  return out;
}

struct CrashCase {
  const wchar_t* mode;
  DWORD exceptionCode;
  const wchar_t* extraArgs;
};

class HostToProbe : public testing::TestWithParam<CrashCase> {};

// Every crash mode, through the stand-in reporter: the probe's view of the record is
// the host's, field by field, and the host is released through the event.
TEST_P(HostToProbe, ReporterHoldsWhatTheHostLaidOut) {
  const CrashCase& c = GetParam();
  if (c.exceptionCode == EXCEPTION_STACK_OVERFLOW && RunningOnWine())
    GTEST_SKIP() << "Wine cannot deliver a stack overflow to the filter: it needs more than the "
                    "one guard page of stack to raise the exception and ends the process";
  std::wstring dir = br_test::MakeTempSubdir(std::wstring(L"crash_") + c.mode);
  std::wstring probeOut = dir + L"probe.txt";
  std::wstring hostOut = dir + L"host.txt";
  std::wstring expectOut = dir + L"expect.txt";
  ASSERT_TRUE(SetEnvironmentVariableW(L"BR_PROBE_OUT", probeOut.c_str()));
  const std::wstring ext3 = L"ext three \x4E2D\x6587";
  const std::wstring extended = L"extended info \x6269\x5C55 text";
  std::wstring cmd = br_test::Quote(BinDir() + L"testhost.exe") + L" " + c.mode +
                     L" --reporter " + br_test::Quote(BinDir() + L"record_probe.exe") +
                     L" --flags 6 --uin 123456 --lcid 2052 --version 3.14.2718 --stamp"
                     L" --app-name \x7EAF\x5F0F --call-name \"Call Name\""
                     L" --restart-cmdline \"-restart now\" --log-dll C:\\logs\\hostlog.dll:1a2b"
                     L" --ext 7:4294967295:\"" + ext3 + L"\" --extended \"" + extended + L"\"" +
                     L" --record-out " + br_test::Quote(hostOut) + L" --expect " + br_test::Quote(expectOut) +
                     L" " + c.extraArgs;
  HostRun run = RunCaptured(cmd, 120000);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 16u) << "host not released: " << run.output;

  Fields probe = ReadFields(probeOut);
  Fields host = ReadFields(hostOut);
  Fields expect = ReadFields(expectOut);
  ASSERT_EQ(probe["loaded"], "1") << run.output;
  ASSERT_FALSE(host.empty());
  // The program name comes first, quoted, then "/buginfo:" and "/extinfo:" in that order.
  const std::string& cmdLine = probe["CommandLineUtf8"];
  const std::string program = "\"" + br_test::Narrow(BinDir() + L"record_probe.exe") + "\" /buginfo:";
  EXPECT_EQ(cmdLine.compare(0, program.size(), program), 0) << cmdLine;
  EXPECT_NE(cmdLine.find(" /extinfo:"), std::string::npos) << cmdLine;
  for (const auto& kv : host) EXPECT_EQ(probe[kv.first], kv.second) << "field " << kv.first;

  // And the values themselves are the crash's, not merely equal on both sides.
  EXPECT_EQ(Hex(probe, "dwProcessId"), run.pid);
  EXPECT_EQ(Hex(probe, "ExceptionCode"), c.exceptionCode);
  EXPECT_EQ(Hex(probe, "dwFlags"), 6u);
  EXPECT_EQ(Hex(probe, "dwUin"), 123456u);
  EXPECT_EQ(Hex(probe, "dwLcid"), 2052u);
  EXPECT_EQ(Hex(probe, "dwGetLogInfoOff"), 0x1a2bu);
  EXPECT_EQ(probe["GetAppVersion"], "3142718");  // (3 * 100 + 14) * 10000 + 2718
  EXPECT_EQ(probe["GetAppVersionText"], "3.14.2718");
  EXPECT_EQ(Hex(probe, "bStampBit"), 1u);
  EXPECT_EQ(probe["AppName"], Utf16Hex(L"\x7EAF\x5F0F"));
  EXPECT_EQ(probe["AppCallName"], Utf16Hex(L"Call Name"));
  EXPECT_EQ(probe["RestartCmdLine"], Utf16Hex(L"-restart now"));
  EXPECT_EQ(probe["RestartPath"], Utf16Hex(BinDir() + L"testhost.exe"));
  EXPECT_EQ(probe["ExePath"], probe["RestartPath"]);
  EXPECT_EQ(probe["GetLogDllPathUtf8"], "C:\\logs\\hostlog.dll");
  EXPECT_EQ(probe["ExtendedInfo"], Utf16Hex(extended));
  EXPECT_EQ(Hex(probe, "HasExt"), 1u);
  EXPECT_EQ(Hex(probe, "Ext1"), 7u);
  EXPECT_EQ(Hex(probe, "Ext2"), 0xFFFFFFFFu);
  EXPECT_EQ(probe["Ext3"], Utf16Hex(ext3));
  EXPECT_NE(Hex(probe, "dwCrashThreadId"), 0u);
  EXPECT_EQ(Hex(probe, "dwCrashThreadId"), Hex(probe, "dwInitThreadId"));  // crashes on main
  EXPECT_NE(Hex(probe, "pTeb"), 0u);
  EXPECT_NE(Hex(probe, "pPeb"), 0u);
  EXPECT_NE(Hex(probe, "pExceptionPointers"), 0u);
  EXPECT_NE(Hex(probe, "dwLogRunId"), 0u);
  EXPECT_LT(Hex(probe, "dwStackLimit"), Hex(probe, "dwStackBase"));
  const uint32_t esp = Hex(probe, "Esp");
  EXPECT_TRUE(esp >= Hex(probe, "dwStackLimit") && esp < Hex(probe, "dwStackBase") + 0x10000)
      << std::hex << esp;
  if (c.exceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    // The fault is in the chain's innermost function, on the address it touches.
    const uint32_t leaf = Hex(expect, "frame0");
    const uint32_t at = Hex(probe, "ExceptionAddress");
    EXPECT_TRUE(at >= leaf && at < leaf + 64) << std::hex << at << " leaf " << leaf;
    EXPECT_EQ(Hex(probe, "Eip"), at);
    const std::string& raw = probe["ExceptionRecord"];  // parameter 1 at byte 24
    ASSERT_GE(raw.size(), 64u);
    uint32_t param1 = 0;
    for (int i = 3; i >= 0; --i) param1 = param1 << 8 | std::stoul(raw.substr(48 + i * 2, 2), nullptr, 16);
    EXPECT_EQ(param1, Hex(expect, "fault_address"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HostToProbe,
    testing::Values(CrashCase{L"read-av", EXCEPTION_ACCESS_VIOLATION, L""},
                    CrashCase{L"write-av", EXCEPTION_ACCESS_VIOLATION, L""},
                    CrashCase{L"dll-av", EXCEPTION_ACCESS_VIOLATION, L""},
                    CrashCase{L"dll-nofp-av", EXCEPTION_ACCESS_VIOLATION, L""},
                    CrashCase{L"nofp-av", EXCEPTION_ACCESS_VIOLATION, L"--no-process-handle"},
                    CrashCase{L"recursion", EXCEPTION_ACCESS_VIOLATION, L"--depth 200"},
                    CrashCase{L"stack-overflow", EXCEPTION_STACK_OVERFLOW, L""},
                    CrashCase{L"cpp-exception", 0xE06D7363, L""}),
    [](const testing::TestParamInfo<CrashCase>& info) {
      std::string name;
      for (const wchar_t* p = info.param.mode; *p; ++p) name += *p == L'-' ? '_' : char(*p);
      return name;
    });

TEST(RealReporter, WithoutArgumentsExitsWithCode2) {
  HostRun run = RunCaptured(br_test::Quote(BinDir() + L"BugReport.exe"), 60000);
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 2u);
}

TEST(RealReporter, UnloadableRecordExitsWithCode2) {
  // A pid that cannot exist and an address nobody maps.
  HostRun run = RunCaptured(br_test::Quote(BinDir() + L"BugReport.exe") + L" /buginfo:0:0:10:4294967291",
                            60000);
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 2u);
}

// The real reporter started by a real crash: it loads the record and ends with 0, and
// the host does not hang on it. Prints the time from the crash to the end of the wait.
TEST(RealReporter, RealCrashEndsAndReleasesTheHost) {
  // Silent and without restart: no dialog, and nothing started after the run.
  HostRun run = RunCaptured(br_test::Quote(BinDir() + L"testhost.exe") + L" read-av --flags 3 --wait-ms 180000",
                            240000, true);
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timedOut) << run.output;
  // Released through the event, or let go because the reporter ended.
  EXPECT_TRUE(run.exitCode == 16 || run.exitCode == 17) << run.output;
  if (run.exitCode == 17) {
    EXPECT_EQ(run.outcome["reporter_exit"], "0") << run.output;
  } else {
    ASSERT_TRUE(run.reporterSeen) << run.output;
    EXPECT_FALSE(run.reporterTimedOut);
    EXPECT_EQ(run.reporterExitCode, 0u);
  }
  std::printf("crash to release of the host: %s ms; reporter ended %lu ms after the host\n",
              run.outcome["report_ms"].c_str(), static_cast<unsigned long>(run.reporterAfterHostMs));
}

TEST(RealReporter, ReporterThatCannotStartDoesNotHangTheHost) {
  HostRun run = RunCaptured(br_test::Quote(BinDir() + L"testhost.exe") +
                                L" read-av --reporter Z:\\no\\such\\reporter.exe",
                            60000);
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 19u) << run.output;
}

}  // namespace

namespace {

// The reporter's log, decoded by zlgview.exe: the lines of this run are there.
// The reporter and the host run as copies under names of this test's own, so their
// log files are not shared with the other tests that run them at the same time.
TEST(RealReporter, LogFileDecodesToTheRunsLines) {
  ASSERT_TRUE(br_test::FileExists(BinDir() + L"zlgview.exe")) << "zlgview.exe missing from the build";
  wchar_t appData[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, TRUE));
  const std::wstring logs = std::wstring(appData) + L"\\Velmora\\Logs\\";
  const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount());
  const std::wstring marker = L"marker-" + tag;
  const std::wstring reporter = L"BugReportLog" + tag;
  const std::wstring host = L"testhostLog" + tag;
  ASSERT_TRUE(CopyFileW((BinDir() + L"BugReport.exe").c_str(), (BinDir() + reporter + L".exe").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW((BinDir() + L"testhost.exe").c_str(), (BinDir() + host + L".exe").c_str(), FALSE));

  HostRun bad = RunCaptured(br_test::Quote(BinDir() + reporter + L".exe") + L" " + marker, 60000);
  ASSERT_TRUE(bad.started);
  EXPECT_EQ(bad.exitCode, 2u);
  HostRun crash = RunCaptured(br_test::Quote(BinDir() + host + L".exe") + L" read-av --flags 3 --ext 7:8:" +
                                  marker + L" --wait-ms 180000 --reporter " +
                                  br_test::Quote(BinDir() + reporter + L".exe"),
                              240000, true);
  ASSERT_FALSE(crash.timedOut) << crash.output;

  HostRun view = RunCaptured(br_test::Quote(BinDir() + L"zlgview.exe") + L" " + br_test::Quote(logs + reporter + L".zlg"),
                             60000);
  EXPECT_EQ(view.exitCode, 0u) << view.output;
  const std::string m = br_test::Narrow(marker);
  EXPECT_NE(view.output.find("Invalid parameters: " + m), std::string::npos) << view.output;
  EXPECT_NE(view.output.find("Ext1=7, Ext2=8, Ext3=" + m), std::string::npos) << view.output;

  HostRun hostLog = RunCaptured(br_test::Quote(BinDir() + L"zlgview.exe") + L" " + br_test::Quote(logs + host + L".zlg"),
                                60000);
  EXPECT_EQ(hostLog.exitCode, 0u) << hostLog.output;
  EXPECT_NE(hostLog.output.find("crash 0xC0000005"), std::string::npos) << hostLog.output;

  for (const std::wstring& name : {reporter, host}) {
    DeleteFileW((BinDir() + name + L".exe").c_str());
    DeleteFileW((logs + name + L".zlg").c_str());
  }
}

}  // namespace
