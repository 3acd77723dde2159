/*
 * Runs the log option parser and the log path builders over tables of inputs and compares the
 * results with fixed expectations. Each option case applies its arguments to a fresh settings
 * object, so whatever they leave alone shows the defaults: level 2, flush count 1000, buffering
 * on. The path tests check the name derived from an executable, then the folders made on disk and
 * the length limit, working inside a temporary directory.
 */
#include "logging/log_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/log_file_path.h"
#include "support/test_util.h"

namespace {

TEST(LogOptions, CommandLineTable) {
  struct Case {
    std::vector<std::wstring> args;
    int level;
    uint32_t flushCount;
    // Goes off when the count ends up as 0 or 1. Both -5 and unreadable text count as 0, and 2 is
    // the smallest count that keeps it on.
    bool buffering;
  } cases[] = {
      {{}, 2, 1000, true},
      {{L"/buginfo:0x1234"}, 2, 1000, true},
      {{L"/3"}, 3, 1000, true},
      {{L"/0"}, 0, 1000, true},
      {{L"/33"}, 2, 1000, true},         // not exactly one digit
      {{L"/x"}, 2, 1000, true},
      {{L"/loglevel:1"}, 1, 1000, true},
      {{L"/loglevel:-5"}, -5, 1000, true},
      {{L"/loglevel:7abc"}, 7, 1000, true},
      {{L"/loglevel:"}, 0, 1000, true},
      {{L"/LOGLEVEL:1"}, 2, 1000, true},  // options are spelled exactly
      {{L"/logbuf:50"}, 2, 50, true},
      {{L"/logbuf:0"}, 2, 0, false},
      {{L"/logbuf:1"}, 2, 1, false},
      {{L"/logbuf:2"}, 2, 2, true},
      {{L"/logbuf:0x20"}, 2, 32, true},
      {{L"/logbuf:  +12x"}, 2, 12, true},
      {{L"/logbuf:-5"}, 2, 0, false},
      {{L"/logbuf:junk"}, 2, 0, false},
      {{L"/logbuf:0x"}, 2, 0, false},      // "0" read, then "x" stops it
      {{L"/logbuf:010"}, 2, 10, true},     // decimal, not octal
      {{L"/logbuf:99999999999"}, 2, 0xFFFFFFFFu, true},
      {{L"/5", L"/loglevel:4", L"/logbuf:7"}, 4, 7, true},  // later wins
      {{L"/logbuf:0", L"/logbuf:9"}, 2, 9, false},          // buffering stays off
  };
  for (const Case& c : cases) {
    std::wstring joined;
    for (const auto& a : c.args) joined += a + L" ";
    SCOPED_TRACE(br_test::Narrow(joined));
    br::LogSettings s;
    br::ApplyLogOptions(c.args, &s);
    EXPECT_EQ(c.level, s.levelThreshold);
    EXPECT_EQ(c.flushCount, s.flushCount);
    EXPECT_EQ(c.buffering, s.buffering);
  }
}

TEST(LogFilePath, FileNameFromExecutable) {
  struct Case {
    const wchar_t* exe;
    const wchar_t* name;
  } cases[] = {
      {L"C:\\Program Files\\Nuvo\\BugReport.exe", L"BugReport.zlg"},
      {L"C:/x/y/testhost.exe", L"testhost.zlg"},
      {L"C:\\x\\archive.tar.exe", L"archive.tar.zlg"},
      {L"C:\\x\\noext", L"noext.zlg"},
      {L"C:\\x\\.exe", L"log.zlg"},
      {L"", L"log.zlg"},
      {L"C:\\dir.v2\\prog", L"prog.zlg"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name, br::LogFileNameForExe(c.exe)) << br_test::Narrow(c.exe);
}

// A fresh profile has neither folder; both are made. Paths are held to 259 units.
TEST(LogFilePath, FoldersAreCreatedAndPathIsBounded) {
  std::wstring base = br_test::MakeTempSubdir(L"appdata");
  // The temporary path ends in a backslash. The second spelling lacks it, and both must give the
  // same result.
  std::wstring noSlash = base.substr(0, base.size() - 1);
  for (const std::wstring& dir : {base, noSlash}) {
    // Removed on each turn, so the second spelling also has to create both folders.
    br_test::RemoveTree(base + L"Velmora");
    std::wstring path = br::BuildLogFilePath(dir, L"BugReport.zlg");
    EXPECT_EQ(base + L"Velmora\\Logs\\BugReport.zlg", path);
    DWORD attrs = GetFileAttributesW((base + L"Velmora\\Logs").c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, attrs);
    EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
  }
  std::wstring longName(300, L'n');
  std::wstring path = br::BuildLogFilePath(base, longName);
  EXPECT_EQ(br::kMaxLogPathUnits, path.size());
  // 13 is the length of the two folder names with their backslashes, 7 + 1 + 4 + 1, so the cut has
  // to come out of the file name.
  EXPECT_EQ(base + L"Velmora\\Logs\\", path.substr(0, base.size() + 13));
}

}  // namespace
