// The progress window in a real run under Xvfb: testhost.exe crashes, a full dump of
// this crash was asked for in the registry, and BugReport.exe (flags 0: with a user
// interface) shows the window while it writes the dump. Looked at from this process.
#include <windows.h>
#include <dbghelp.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>

#include "analysis/crash_artefacts.h"
#include "base/scoped_handle.h"
#include "core/persistent_state.h"
#include "resources/resource.h"
#include "support/own_log.h"
#include "support/reporter_process.h"
#include "support/test_util.h"

namespace {

using br_test::BinDir;
using br_test::Quote;

constexpr DWORD kHostReleased = 16;

// The reporter testhost `hostPid` started, or 0 while there is none.
DWORD ReporterOf(DWORD hostPid) { return br_test::ChildProcessNamed(hostPid, L"BugReport.exe"); }

std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

// The full dump in `dir` (any tick in its name), or empty.
std::wstring FindFullDump(const std::wstring& dir) {
  WIN32_FIND_DATAW found = {};
  br::ScopedFindHandle find(FindFirstFileW((dir + L"*FullDump.dmp").c_str(), &found));
  return find ? dir + found.cFileName : std::wstring();
}

// True when `path` is a dump that holds the full memory list.
bool IsFullDump(const std::wstring& path) {
  std::string bytes;
  if (!br_test::ReadFileBytes(path, &bytes) || bytes.empty()) return false;
  PMINIDUMP_DIRECTORY dir = nullptr;
  void* stream = nullptr;
  ULONG size = 0;
  return MiniDumpReadDumpStream(&bytes[0], Memory64ListStream, &dir, &stream, &size) && size > 0;
}

class ProgressWindowRun : public testing::Test {
 protected:
  void SetUp() override {
    app_ = L"BrProgress" + std::to_wstring(GetCurrentProcessId());
    key_ = GetAppRegistryKeyPath(app_);
    RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
    reportDir_ = br_test::ProcessTempDir() + L"Velmora\\";
    br_test::RemoveTree(reportDir_);
    // A full dump of any crash of this application.
    ASSERT_TRUE(SetFullDumpRequest(2, L"", app_));
  }
  void TearDown() override {
    if (HasFailure() && reporterPid_) {
      std::printf("---- the reporter's log lines (pid %lu):\n%s----\n",
                  static_cast<unsigned long>(reporterPid_),
                  br_test::ProcessLogText(L"BugReport", reporterPid_).c_str());
    }
    // Nothing outlives the test: under Wine a leftover child would hold ctest's pipe.
    for (const br::ScopedKernelHandle* p : {&process_, &reporter_}) {
      if (*p && WaitForSingleObject(p->get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(p->get(), 1);
        WaitForSingleObject(p->get(), 5000);
      }
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
  }

  // Crashes the host with flags 0 and waits (bounded) for the progress window.
  HWND CrashAndWaitForWindow() {
    // The host waits for the whole run: two dumps, the full one and the report, each
    // within the reporter's own limits on a loaded machine.
    std::wstring cmd = Quote(BinDir() + L"testhost.exe") + L" read-av --flags 0 --wait-ms 240000 --app-name " +
                       app_ + L" --call-name " + kCallName;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return nullptr;
    process_.reset(pi.hProcess);
    CloseHandle(pi.hThread);
    hostPid_ = pi.dwProcessId;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 90000 && WaitForSingleObject(process_.get(), 50) == WAIT_TIMEOUT) {
      if (!reporterPid_ && (reporterPid_ = ReporterOf(hostPid_)) != 0) {
        reporter_.reset(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, reporterPid_));
      }
      if (HWND w = br_test::ReporterWindows(reporterPid_).progress) {
        shownAt_ = GetTickCount();
        return w;
      }
    }
    return nullptr;
  }

  // Waits until the host and then the reporter have ended; any other window the
  // reporter shows after the progress window (the report dialog) is closed, so the
  // run ends by itself. The host's exit code.
  DWORD WaitForRun() {
    const DWORD start = GetTickCount();
    for (HANDLE p : {process_.get(), reporter_.get()}) {
      while (p && GetTickCount() - start < 90000 && WaitForSingleObject(p, 100) == WAIT_TIMEOUT) {
        if (HWND other = br_test::ReporterWindows(reporterPid_).other) PostMessageW(other, WM_CLOSE, 0, 0);
      }
    }
    EXPECT_EQ(WaitForSingleObject(reporter_.get(), 0), WAIT_OBJECT_0) << "the reporter did not end";
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

  static void CheckWindow(HWND window) {
    EXPECT_NE(TextOf(GetDlgItem(window, IDC_BR_MESSAGE_TEXT)).find(kCallName), std::wstring::npos)
        << br_test::Narrow(TextOf(GetDlgItem(window, IDC_BR_MESSAGE_TEXT)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, IDOK)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, IDCANCEL)));
    RECT icon = {};
    GetWindowRect(GetDlgItem(window, IDC_BR_MESSAGE_ICON), &icon);
    EXPECT_EQ(icon.right - icon.left, 64);
    EXPECT_EQ(icon.bottom - icon.top, 64);
  }

  static constexpr const wchar_t* kCallName = L"CallNameMarker";
  std::wstring app_;
  std::wstring key_;
  std::wstring reportDir_;
  br::ScopedKernelHandle process_;
  br::ScopedKernelHandle reporter_;
  DWORD hostPid_ = 0;
  DWORD reporterPid_ = 0;
  DWORD shownAt_ = 0;
};

// The window goes by itself once the dump is written (or, past the reporter's limit
// for full dumps, given up on), and only then is the host let go.
TEST_F(ProgressWindowRun, ClosesByItselfWhenTheFullDumpIsWritten) {
  HWND window = CrashAndWaitForWindow();
  ASSERT_NE(window, nullptr) << "no progress window";
  CheckWindow(window);
  // As long as the reporter gives a full dump, and a minute more.
  const DWORD limit = kFullDumpTimeLimitMs + 60000;
  while (IsWindowVisible(window) && GetTickCount() - shownAt_ < limit) Sleep(20);
  ASSERT_FALSE(IsWindowVisible(window)) << "the window stayed for " << limit / 1000 << " s";
  // The crashed process is let go only after the window has ended (and under Wine
  // the window's end takes a while longer than its disappearance).
  EXPECT_EQ(WaitForSingleObject(process_.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the host was released before the full dump was done";
  const std::wstring dump = FindFullDump(reportDir_);
  ASSERT_FALSE(dump.empty()) << "no FullDump.dmp when the window went";
  std::printf("progress window shown for %lu ms\n", static_cast<unsigned long>(GetTickCount() - shownAt_));
  EXPECT_EQ(WaitForRun(), kHostReleased);
  // A machine so loaded that the dump outlasts the reporter's limit gets the dump given
  // up on, by design; the reporter's log (written when it ends) says so.
  if (!IsFullDump(dump)) {
    const std::string log = br_test::ProcessLogText(L"BugReport", reporterPid_);
    ASSERT_NE(log.find("not done after " + std::to_string(kFullDumpTimeLimitMs) + " ms, abandoned"),
              std::string::npos)
        << "the full dump is broken and was not given up on";
    std::printf("the full dump outlasted the reporter's limit and was given up on\n");
    return;
  }
  EXPECT_FALSE(NeedFullDump(L"", app_)) << "the request was not cleared";
}

// Esc ends the window at once; the run goes on and releases the host once the dump is
// written (tests/e2e/capture_test.cpp compares that dump with an undisturbed one).
TEST_F(ProgressWindowRun, EscClosesItAndTheRunGoesOn) {
  HWND window = CrashAndWaitForWindow();
  ASSERT_NE(window, nullptr) << "no progress window";
  CheckWindow(window);
  const DWORD pressed = GetTickCount();
  PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
  while (IsWindowVisible(window) && GetTickCount() - pressed < 60000) Sleep(5);
  EXPECT_FALSE(IsWindowVisible(window)) << "waited 60 s for Esc to close the window";
  std::printf("Esc to the window's end: %lu ms\n", static_cast<unsigned long>(GetTickCount() - pressed));
  EXPECT_EQ(WaitForRun(), kHostReleased);
  std::printf("Esc to the end of the run: %lu ms\n", static_cast<unsigned long>(GetTickCount() - pressed));
}

}  // namespace
