// The updater: found beside the reporter or in the folder above, started with its
// fixed arguments, and the failure when it is nowhere.
#include <windows.h>

#include <gtest/gtest.h>

#include "protocol/follow_up_support.h"
#include "protocol/follow_up_updater.h"
#include "support/test_util.h"

namespace {

using follow_up_test::LogMark;
using follow_up_test::Recording;

// <temp>\<name>\Bin\BugReport.exe with riviv.exe beside it and/or in <name>.
struct Install {
  // Both folders keep their trailing backslash so that file names can be appended directly. The
  // path in exe is only composed; no BugReport.exe is created there.
  std::wstring top, bin, exe;
  Install(const wchar_t* name, bool beside, bool parent) {
    top = br_test::MakeTempSubdir(name);
    bin = top + L"Bin\\";
    CreateDirectoryW(bin.c_str(), nullptr);
    exe = bin + L"BugReport.exe";
    // The updater is a copy of the recorder, so starting it leaves its command line in the active
    // Recording.
    if (beside) CopyFileW(follow_up_test::RecorderPath().c_str(), (bin + L"riviv.exe").c_str(), FALSE);
    if (parent) CopyFileW(follow_up_test::RecorderPath().c_str(), (top + L"riviv.exe").c_str(), FALSE);
  }
};

// The copy beside the reporter wins when both exist, and that case logs nothing. With no updater
// anywhere the parent folder's path is still returned, so a non-empty result does not mean that
// the file exists.
TEST(UpdaterTest, FoundBesideTheReporterElseInTheParentFolder) {
  struct Case {
    const wchar_t* name;
    bool beside, parent;
    bool expectBeside;
    const wchar_t* logged;  // nullptr: nothing logged
  } cases[] = {
      {L"both", true, true, true, nullptr},
      {L"beside", true, false, true, nullptr},
      {L"parent", false, true, false, L"not exist so uplevel dir"},
      {L"nowhere", false, false, false, L"not exist error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(br_test::Narrow(c.name));
    Install install(c.name, c.beside, c.parent);
    LogMark mark;
    std::wstring found = LocateUpdaterFrom(install.exe);
    EXPECT_EQ(found, (c.expectBeside ? install.bin : install.top) + L"riviv.exe");
    if (c.logged) {
      EXPECT_TRUE(mark.Logged(c.logged)) << mark.Text();
    } else {
      EXPECT_TRUE(mark.Since().empty()) << mark.Text();
    }
  }
}

TEST(UpdaterTest, StartedWithManualArgumentsAndWaitedFor) {
  Install install(L"launch", false, true);
  std::wstring path = LocateUpdaterFrom(install.exe);
  // Set up before the launch because the started process inherits the record file's name through
  // the environment.
  Recording rec(L"updater");
  LogMark mark;
  ASSERT_TRUE(LaunchUpdater(path));
  // Waited for: the record is there the moment the call returns.
  ASSERT_EQ(rec.Lines().size(), 1u);
  // The path is quoted, followed by the fixed arguments; with the updater only in the parent
  // folder, it is the one in top that runs.
  EXPECT_EQ(rec.Lines()[0], L"\"" + install.top + L"riviv.exe\" /manual 0");
  EXPECT_TRUE(mark.Logged(L"UpdateCrashApp: launch zvupd successfully.")) << mark.Text();
}

// LocateUpdaterFrom hands on the parent path although no file is there, so the failure appears in
// LaunchUpdater. The 2 in the log is ERROR_FILE_NOT_FOUND: the folder exists, the program does
// not.
TEST(UpdaterTest, MissingUpdaterFailsWithTheError) {
  Install install(L"missing", false, false);
  Recording rec(L"missing");
  LogMark mark;
  EXPECT_FALSE(LaunchUpdater(LocateUpdaterFrom(install.exe)));
  EXPECT_TRUE(mark.Logged(L"UpdateCrashApp: launch zvupd failed 2")) << mark.Text();
  EXPECT_TRUE(rec.Lines().empty());
}

}  // namespace
