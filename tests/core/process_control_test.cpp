// Releasing, ending and restarting a stand-in host (process_control_victim) for real.
#include "core/process_control.h"

#include <gtest/gtest.h>

#include <string>

#include "base/scoped_handle.h"
#include "support/test_util.h"

namespace {

using br_test::BinDir;

std::wstring VictimPath() { return BinDir() + L"process_control_victim.exe"; }


// A victim waiting on an inheritable event of ours.
struct WaitingHost {
  // Created unsignalled; the victim sees it under the same handle value through inheritance, and
  // ReleaseCrashProcess is what sets it free.
  br::ScopedKernelHandle event;
  br::ScopedKernelHandle process;
  br::ScopedKernelHandle thread;  // its main thread

  // Launches the victim in `mode` ("exit" or "ignore") and passes the event as text on its command
  // line. On false the tests stop at once through ASSERT_TRUE.
  bool Start(const wchar_t* mode) {
    // TRUE marks the event handle inheritable. It reaches the child only together with the TRUE
    // for handle inheritance in CreateProcessW below; without either one the number on the command
    // line would mean nothing there.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    event.reset(CreateEventW(&sa, TRUE, FALSE, nullptr));
    if (!event) return false;
    std::wstring cmd = L"\"" + VictimPath() + L"\" " + mode + L" " + br_test::HandleText(event.get());
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line buffer, so it gets the string's own writable
    // memory and not a constant.
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "CreateProcessW failed (" << GetLastError() << "): " << br_test::Narrow(cmd);
      return false;
    }
    process.reset(pi.hProcess);
    thread.reset(pi.hThread);
    return true;
  }
  // A process still running reads as STILL_ACTIVE (259), so ask only after the end has been waited
  // for.
  DWORD ExitCode() {
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
  }
  // Runs before the handle members close. It ends a victim left over when an assertion returned
  // early; an empty handle, after a failed Start, is skipped.
  ~WaitingHost() {
    if (process && WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
      TerminateProcess(process.get(), 1);
    }
  }
};

TEST(ProcessControl, HostThatLeavesIsNotTerminated) {
  WaitingHost host;
  ASSERT_TRUE(host.Start(L"exit"));
  // The timeout proves the victim is blocked, so its later exit can be put down to the event.
  EXPECT_EQ(WaitForSingleObject(host.process.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the host must wait for its event";
  EXPECT_TRUE(ReleaseCrashProcess(host.event.get(), host.process.get(), kCrashProcessExitWaitMs));
  EXPECT_TRUE(EndCrashProcess(host.process.get()));
  EXPECT_EQ(host.ExitCode(), 0u);
}

TEST(ProcessControl, HostThatIgnoresTheEventIsTerminatedWith123) {
  WaitingHost host;
  ASSERT_TRUE(host.Start(L"ignore"));
  EXPECT_FALSE(ReleaseCrashProcess(host.event.get(), host.process.get(), kCrashProcessExitWaitMs));
  EXPECT_TRUE(EndCrashProcess(host.process.get()));
  // Termination completes asynchronously on Windows, so the exit code is read only once the handle
  // is signalled.
  ASSERT_EQ(WaitForSingleObject(host.process.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(host.ExitCode(), kCrashProcessExitCode);
  EXPECT_EQ(kCrashProcessExitCode, 123u);
  // Ending it again finds it gone and changes nothing.
  EXPECT_TRUE(EndCrashProcess(host.process.get()));
  EXPECT_EQ(host.ExitCode(), 123u);
}

// The suspension count the host's thread had before one more SuspendThread.
DWORD SuspendCountOf(HANDLE thread) {
  // SuspendThread returns the count before its own increment, and ResumeThread takes that
  // increment back, so measuring changes nothing: a thread held once gives 1, a free one 0.
  const DWORD previous = SuspendThread(thread);
  ResumeThread(thread);
  return previous;
}

TEST(ProcessControl, SuspensionHoldsTheHostUntilResumedOrDestroyed) {
  WaitingHost host;
  ASSERT_TRUE(host.Start(L"exit"));
  {
    ProcessSuspension suspension;
    ASSERT_TRUE(suspension.Suspend(host.process.get()));
    EXPECT_TRUE(suspension.suspended());
    EXPECT_EQ(SuspendCountOf(host.thread.get()), 1u);
    // Suspending again does not stack up: the earlier hold is given back first.
    ASSERT_TRUE(suspension.Suspend(host.process.get()));
    EXPECT_EQ(SuspendCountOf(host.thread.get()), 1u);
    suspension.Resume();
    EXPECT_FALSE(suspension.suspended());
    EXPECT_EQ(SuspendCountOf(host.thread.get()), 0u);
    suspension.Resume();  // once only
    EXPECT_EQ(SuspendCountOf(host.thread.get()), 0u);
    // Left suspended on purpose, so that only the end of this scope can release the host.
    ASSERT_TRUE(suspension.Suspend(host.process.get()));
  }
  // The destructor resumed it, so the host can obey its event.
  EXPECT_EQ(SuspendCountOf(host.thread.get()), 0u);
  EXPECT_TRUE(ReleaseCrashProcess(host.event.get(), host.process.get(), kCrashProcessExitWaitMs));
  EXPECT_EQ(host.ExitCode(), 0u);
}

TEST(ProcessControl, SuspensionRefusesNoProcessAndItsOwn) {
  ProcessSuspension suspension;
  EXPECT_FALSE(suspension.Suspend(nullptr));
  // GetCurrentProcess gives a pseudo handle while OpenProcess below gives a real one with another
  // value; both name this process and must be refused, or the test would freeze itself.
  EXPECT_FALSE(suspension.Suspend(GetCurrentProcess()));
  br::ScopedKernelHandle self(OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId()));
  EXPECT_FALSE(suspension.Suspend(self.get()));
  EXPECT_FALSE(suspension.suspended());
}

TEST(ProcessControl, MissingHandlesCountAsExited) {
  EXPECT_TRUE(EndCrashProcess(nullptr));
  EXPECT_FALSE(ReleaseCrashProcess(nullptr, nullptr, 10));
  // A handle that is not a process: GetExitCodeProcess fails, nothing is ended.
  br::ScopedKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_TRUE(EndCrashProcess(event.get()));
}

TEST(ProcessControl, RestartedHostRunsWithItsCommandLine) {
  std::wstring marker = br_test::MakeTempSubdir(L"restart") + L"restarted.txt";
  std::wstring cmd = L"\"" + VictimPath() + L"\" marker \"" + marker + L"\" /restarted 中文";
  ASSERT_TRUE(RestartCrashProcess(VictimPath(), cmd));
  std::string bytes;
  // Polls for up to 600 * 100 ms = 60 s. An empty file does not count, since the victim creates it
  // before writing the line.
  for (int i = 0; i < 600 && !(br_test::ReadFileBytes(marker, &bytes) && !bytes.empty()); ++i) {
    Sleep(100);
  }
  ASSERT_FALSE(bytes.empty()) << "the restarted program did not run";
  // The victim writes bare UTF-16 units without a terminator, so the length comes from the byte
  // count.
  std::wstring seen(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  EXPECT_EQ(seen, cmd);
}

TEST(ProcessControl, RestartFailures) {
  EXPECT_FALSE(RestartCrashProcess(L"", L"x"));
  EXPECT_FALSE(RestartCrashProcess(br_test::ProcessTempDir() + L"no_such_host.exe", L"x"));
}

}  // namespace

namespace {

TEST(ProcessControl, RestartGuardWindow) {
  // A FILETIME unit is 100 ns, so 10000 of them make one millisecond.
  constexpr ULONGLONG kMs = 10000;  // FILETIME units
  const ULONGLONG now = 0x01DB000000000000ULL;
  struct Case {
    ULONGLONG last;
    bool recent;
  } const cases[] = {
      {now, true},
      {now - 59999 * kMs, true},
      {now - 60000 * kMs, false},
      {now - 3600000 * kMs, false},
      {now + 1000 * kMs, false},  // the clock was put back: no hold
      {0, false},
  };
  // The cases pin the edge of the window: 59999 ms ago still counts as recent, 60000 ms ago no
  // longer does.
  for (const Case& c : cases) EXPECT_EQ(RestartedRecently(c.last, now), c.recent) << c.last;
}

}  // namespace
