// Crash counters in "BREvent.ini" of the report directory (below this test process's
// own TMP folder).
#include "core/event_log.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

using br_test::FileExists;
using br_test::ProcessTempDir;
using br_test::ReadFileBytes;

// Counts crashes per application: each AddEventLog call raises CrashCount in the section named
// after the application and creates the file when it is missing. The tests work on one path below
// the process's temp folder, so each starts by removing what an earlier one left. That may be a
// file or, after the failure test, a folder of the same name, hence the two deletions.
class EventLogTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = ProcessTempDir() + L"Velmora\\BREvent.ini";
    DeleteFileW(path_.c_str());
    RemoveDirectoryW(path_.c_str());
  }
  void TearDown() override { RemoveDirectoryW(path_.c_str()); }
  std::wstring path_;
};

TEST_F(EventLogTest, FirstCrashCreatesTheCounterAndLaterOnesAddOne) {
  EXPECT_EQ(GetEventLogPath(), path_);
  EXPECT_FALSE(FileExists(path_));
  ASSERT_TRUE(AddEventLog(L"Nuvo"));
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(path_, &bytes));
  EXPECT_NE(bytes.find("[Nuvo]"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("CrashCount=1"), std::string::npos) << bytes;

  ASSERT_TRUE(AddEventLog(L"Nuvo"));
  ASSERT_TRUE(AddEventLog(L"Other"));
  ASSERT_TRUE(AddEventLog(L"Nuvo"));
  // Sections count separately. A missing value would read as 4294967295, the default -1 as
  // unsigned, and not pass for a count.
  EXPECT_EQ(GetPrivateProfileIntW(L"Nuvo", L"CrashCount", -1, path_.c_str()), 3u);
  EXPECT_EQ(GetPrivateProfileIntW(L"Other", L"CrashCount", -1, path_.c_str()), 1u);
}

TEST_F(EventLogTest, CountGoesOnFromAnExistingFile) {
  CreateDirectoryW((ProcessTempDir() + L"Velmora").c_str(), nullptr);
  ASSERT_TRUE(br_test::WriteFileBytes(path_, "[Nuvo]\r\nCrashCount=41\r\n"));
  // The stored 41 is read and raised, not started over.
  ASSERT_TRUE(AddEventLog(L"Nuvo"));
  EXPECT_EQ(GetPrivateProfileIntW(L"Nuvo", L"CrashCount", -1, path_.c_str()), 42u);
}

TEST_F(EventLogTest, FailuresAnswerFalse) {
  // An empty name is refused before a file is made.
  EXPECT_FALSE(AddEventLog(L""));
  EXPECT_FALSE(FileExists(path_));
  // A folder where the file should be: it can be neither created nor written.
  CreateDirectoryW((ProcessTempDir() + L"Velmora").c_str(), nullptr);
  ASSERT_TRUE(CreateDirectoryW(path_.c_str(), nullptr));
  EXPECT_FALSE(AddEventLog(L"Nuvo"));
}

}  // namespace
