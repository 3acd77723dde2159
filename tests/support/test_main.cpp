// Entry of every test program: gives the process a fresh temporary folder (TMP and
// TEMP, which GetTempPathW follows) so tests never see each other's files, then runs
// GoogleTest. A test that fails prints the reporter's own log lines of its run, which
// say why a dump, a send or a window failed.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "logging/log.h"
#include "support/own_log.h"
#include "support/test_util.h"

namespace br_test {
void SetProcessTempDir(const std::wstring& dir);
}

namespace {

// A test still running after this long is taken as hung: the program ends with a
// failure that names it, well before ctest's own limit for the whole program.
constexpr DWORD kTestLimitMs = 300000;

void PrintLogSince(size_t before, const char* suite, const char* name) {
  std::vector<std::wstring> lines = br_test::LogMessagesSince(before);
  std::printf("---- %zu log line(s) of the reporter's code during %s.%s:\n", lines.size(), suite,
              name);
  for (const std::wstring& line : lines) std::printf("  %s\n", br_test::Narrow(line).c_str());
  std::printf("----\n");
  std::fflush(stdout);
}

// Notes where each test's log lines begin and prints them when the test failed or
// did not end in time.
class OwnLogOnFailure : public testing::EmptyTestEventListener {
 public:
  OwnLogOnFailure() {
    running_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE watchdog = CreateThread(nullptr, 0, &OwnLogOnFailure::Watch, this, 0, nullptr);
    if (watchdog) CloseHandle(watchdog);
  }

 private:
  void OnTestStart(const testing::TestInfo& test) override {
    before_ = br_test::OwnLogMessages().size();
    test_ = &test;
    SetEvent(running_);
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    SetEvent(running_);
    test_ = nullptr;
    if (test.result()->Failed()) PrintLogSince(before_, test.test_suite_name(), test.name());
  }

  // Lives as long as the process; every test start and end restarts the clock.
  static DWORD WINAPI Watch(void* self) {
    auto* me = static_cast<OwnLogOnFailure*>(self);
    for (;;) {
      if (WaitForSingleObject(me->running_, kTestLimitMs) == WAIT_OBJECT_0) continue;
      const testing::TestInfo* test = me->test_;
      if (!test) continue;
      std::printf("%s.%s is still running after %lu s: ended as hung\n", test->test_suite_name(),
                  test->name(), static_cast<unsigned long>(kTestLimitMs / 1000));
      PrintLogSince(me->before_, test->test_suite_name(), test->name());
      TerminateProcess(GetCurrentProcess(), 3);
    }
  }

  HANDLE running_ = nullptr;
  std::atomic<const testing::TestInfo*> test_{nullptr};
  std::atomic<size_t> before_{0};
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t base[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, base);
  wchar_t name[64];
  swprintf(name, 64, L"brtest_%lu_%lu\\", GetCurrentProcessId(), GetTickCount());
  std::wstring dir = std::wstring(base) + name;
  CreateDirectoryW(dir.c_str(), nullptr);
  SetEnvironmentVariableW(L"TMP", dir.c_str());
  SetEnvironmentVariableW(L"TEMP", dir.c_str());
  br_test::SetProcessTempDir(dir);

  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new OwnLogOnFailure);
  int rc = RUN_ALL_TESTS();
  if (rc == 0 && !GetEnvironmentVariableW(L"BR_KEEP_TEMP", nullptr, 0)) br_test::RemoveTree(dir);
  return rc;
}
