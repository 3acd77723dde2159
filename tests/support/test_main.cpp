// Entry of every test program: gives the process a fresh temporary folder (TMP and
// TEMP, which GetTempPathW follows) so tests never see each other's files, then runs
// GoogleTest. A test that fails prints the reporter's own log lines of its run, which
// say why a dump, a send or a window failed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/own_log.h"
#include "support/test_util.h"

namespace br_test {
void SetProcessTempDir(const std::wstring& dir);
}

namespace {

// A test still running after this long is taken as hung: the program ends with a
// failure that names it, well before ctest's own limit for the whole program.
constexpr DWORD kTestLimitMs = 300000;

// Notes where each test's log lines begin and prints them when the test failed or
// did not end in time.
class OwnLogOnFailure : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& test) override {
    before_ = br_test::OwnLogMessages().size();
    bound_ = std::make_unique<br_test::Deadline>(kTestLimitMs, Name(test) + " to end");
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    bound_.reset();
    if (test.result()->Failed()) br_test::PrintLogMessagesSince(before_, "during " + Name(test));
  }
  static std::string Name(const testing::TestInfo& test) {
    return std::string(test.test_suite_name()) + "." + test.name();
  }

  size_t before_ = 0;
  std::unique_ptr<br_test::Deadline> bound_;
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
