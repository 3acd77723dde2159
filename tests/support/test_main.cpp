// Entry of every test program: gives the process a fresh temporary folder (TMP and
// TEMP, which GetTempPathW follows) so tests never see each other's files, then runs
// GoogleTest. A test that fails prints the reporter's own log lines of its run, which
// say why a dump, a send or a window failed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "logging/log.h"
#include "support/own_log.h"
#include "support/test_util.h"

namespace br_test {
void SetProcessTempDir(const std::wstring& dir);
}

namespace {

// Notes where each test's log lines begin and prints them when the test failed.
class OwnLogOnFailure : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    before_ = br_test::OwnLogMessages().size();
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    if (!test.result()->Failed()) return;
    std::vector<std::wstring> lines = br_test::LogMessagesSince(before_);
    std::printf("---- %zu log line(s) of the reporter's code during %s.%s:\n", lines.size(),
                test.test_suite_name(), test.name());
    for (const std::wstring& line : lines) std::printf("  %s\n", br_test::Narrow(line).c_str());
    std::printf("----\n");
    std::fflush(stdout);
  }
  size_t before_ = 0;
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
