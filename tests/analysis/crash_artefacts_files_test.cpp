// The report directory, the report file-name rule and the UTF-8 text file writer.
#include "core/report_files.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace {

using br_test::ProcessTempDir;
using br_test::ReadFileBytes;

bool IsDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // The failure value has every bit set, so without the first test a missing path would pass as a
  // directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Points TMP somewhere else for one scope.
class TempOverride {
 public:
  explicit TempOverride(const std::wstring& value) {
    SetEnvironmentVariableW(L"TMP", value.c_str());
  }
  // Puts back the process's test folder, not the value found on entry, so nested overrides would
  // not restore the outer one.
  ~TempOverride() { SetEnvironmentVariableW(L"TMP", ProcessTempDir().c_str()); }
};

// The name is folder, stem, tick and suffix joined. The stem starts after the last backslash and
// ends at the last dot of the file name, so "x.y.exe" gives "x.y" while the dot in "dir.v2" cuts
// nothing. A path ending in a backslash has an empty stem and still gives a name; an empty path
// gives none.
TEST(ReportFiles, NameRule) {
  struct Case {
    const wchar_t* base;
    const wchar_t* tick;
    const wchar_t* suffix;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"D:\\Program Files\\Nuvo\\Bin\\Nuvo.exe", L"1a2b3c", L"MidDump.dmp",
       L"D:\\Temp\\Velmora\\Nuvo1a2b3cMidDump.dmp"},
      {L"Nuvo.exe", L"1a2b3c", L".dmp", L"D:\\Temp\\Velmora\\Nuvo1a2b3c.dmp"},
      {L"C:\\a\\Nuvo", L"ff", L".txt", L"D:\\Temp\\Velmora\\Nuvoff.txt"},
      {L"C:\\dir.v2\\Nuvo", L"ff", L".txt", L"D:\\Temp\\Velmora\\Nuvoff.txt"},
      {L"C:\\a\\x.y.exe", L"ff", L".txt", L"D:\\Temp\\Velmora\\x.yff.txt"},
      {L"C:\\a\\Nuvo.exe", L"", L"FullDump.dmp", L"D:\\Temp\\Velmora\\NuvoFullDump.dmp"},
      {L"C:\\a\\", L"ff", L".txt", L"D:\\Temp\\Velmora\\ff.txt"},
      {L"C:\\a\\中文.exe", L"ff", L".txt", L"D:\\Temp\\Velmora\\中文ff.txt"},
      {L"", L"ff", L".txt", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(br_test::Narrow(c.base));
    EXPECT_EQ(ComposeReportFileName(L"D:\\Temp\\Velmora\\", c.base, c.tick, c.suffix), c.expected);
  }
}

TEST(ReportFiles, ReportDirIsMadeBelowTheTemporaryFolder) {
  std::wstring expected = ProcessTempDir() + L"Velmora\\";
  EXPECT_EQ(GetReportDir(), expected);
  EXPECT_TRUE(IsDirectory(expected));

  // A temporary folder that does not exist yet and has no trailing backslash.
  std::wstring missing = ProcessTempDir() + L"not\\yet";
  // Only the outer folder is made here, so GetReportDir has to create both "yet" and "Velmora"
  // below it.
  CreateDirectoryW((ProcessTempDir() + L"not").c_str(), nullptr);
  TempOverride tmp(missing);
  EXPECT_EQ(GetReportDir(), missing + L"\\Velmora\\");
  EXPECT_TRUE(IsDirectory(missing + L"\\Velmora"));
}

TEST(ReportFiles, ReportDirThatWouldNotFitFallsBackToCTemp) {
  // Temporary folder of 252 characters: it fits MAX_PATH, but not with "Velmora\".
  std::wstring longDir = ProcessTempDir();
  while (longDir.size() < 251) longDir += L'd';
  // With "Velmora\" this would be 252 + 8 = 260 characters, leaving no room in MAX_PATH for the
  // terminator.
  longDir += L'\\';
  ASSERT_EQ(longDir.size(), 252u);
  {
    TempOverride tmp(longDir);
    wchar_t seen[MAX_PATH] = {};
    DWORD length = GetTempPathW(MAX_PATH, seen);
    // Skipping returns from the whole test, so the 251-character case below is not run either; the
    // override's destructor still resets TMP.
    if (std::wstring(seen, length) != longDir) {
      GTEST_SKIP() << "Wine's GetTempPathW does not return a TMP of 252 characters as given";
    }
    EXPECT_EQ(GetReportDir(), L"C:\\temp\\Velmora\\");
    EXPECT_TRUE(IsDirectory(L"C:\\temp\\Velmora"));
  }
  // One character shorter fits exactly (251 + 8 = 259 characters).
  longDir.erase(longDir.size() - 2, 1);
  // The erase took the last 'd' and kept the closing backslash, so the full path is 259 characters
  // and its terminator fills the 260th place.
  TempOverride tmp(longDir);
  CreateDirectoryW(longDir.c_str(), nullptr);
  std::wstring dir = GetReportDir();
  EXPECT_EQ(dir, longDir + L"Velmora\\");
  EXPECT_EQ(dir.size(), 259u);
}

// The tick is lower-case hex without leading zeros. Plain names only hide it: it reads as empty
// while they are on and returns unchanged afterwards.
TEST(ReportFiles, TickIsTakenOnceAndLeftOutForPlainNames) {
  ResetReportFileNames();
  std::wstring tick = GetReportTickText();
  ASSERT_FALSE(tick.empty());
  EXPECT_EQ(tick.find_first_not_of(L"0123456789abcdef"), std::wstring::npos) << br_test::Narrow(tick);
  EXPECT_TRUE(tick == L"0" || tick[0] != L'0');
  // Gives a clock time to move on, so an equal text afterwards shows that the tick was stored and
  // not read again.
  Sleep(50);
  EXPECT_EQ(GetReportTickText(), tick);
  EXPECT_EQ(MakeReportFileName(L"D:\\Program Files\\Nuvo.exe", L"MidDump.dmp"),
            GetReportDir() + L"Nuvo" + tick + L"MidDump.dmp");
  EXPECT_EQ(MakeReportFileName(L"", L".txt"), L"");

  SetPlainReportFileNames(true);
  EXPECT_EQ(GetReportTickText(), L"");
  EXPECT_EQ(MakeReportFileName(L"D:\\Nuvo.exe", L".txt"), GetReportDir() + L"Nuvo.txt");
  // The setting outlives the test, so it is switched back for those that follow.
  SetPlainReportFileNames(false);
  EXPECT_EQ(GetReportTickText(), tick);
}

// Holds only while no crash record is loaded in the test process. An unknown dump type gives an
// empty name as well.
TEST(ReportFiles, NoNamesWithoutACrashRecord) {
  ResetReportFileNames();
  EXPECT_EQ(GetTxtFileName(), L"");
  EXPECT_EQ(GetDumpFileName(kDumpTypeMini), L"");
  EXPECT_EQ(GetDumpFileName(0x1234), L"");
}

// The mark EF BB BF is written even for empty text, so that file is three bytes long. Line ends
// pass through unchanged, and the character beyond U+FFFF, a surrogate pair in a Windows wide
// string, has to come out as one four-byte sequence.
TEST(ReportFiles, TextFileIsUtf8BehindAByteOrderMark) {
  std::wstring dir = br_test::MakeTempSubdir(L"txt");
  struct Case {
    const wchar_t* text;
    const char* bytes;
  };
  const Case cases[] = {
      {L"", ""},
      {L"abc\r\n", "abc\r\n"},
      {L"崩溃 \u00e9 \U0001F600", "\xE5\xB4\xA9\xE6\xBA\x83 \xC3\xA9 \xF0\x9F\x98\x80"},
  };
  std::wstring path = dir + L"report.txt";
  // A longer file of an earlier run must not leave its tail behind.
  ASSERT_TRUE(br_test::WriteFileBytes(path, std::string(4096, 'z')));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ASSERT_TRUE(CreateTxtFile(path, c.text));
    std::string got;
    ASSERT_TRUE(ReadFileBytes(path, &got));
    EXPECT_EQ(got, std::string("\xEF\xBB\xBF") + c.bytes);
  }
}

// Failure is reported by the result alone, and a missing folder is not created on the way.
TEST(ReportFiles, TextFileFailures) {
  EXPECT_FALSE(CreateTxtFile(L"", L"x"));
  std::wstring nowhere = ProcessTempDir() + L"no\\such\\dir\\r.txt";
  EXPECT_FALSE(CreateTxtFile(nowhere, L"x"));
  EXPECT_FALSE(br_test::FileExists(nowhere));
  // The path names a folder.
  EXPECT_FALSE(CreateTxtFile(br_test::MakeTempSubdir(L"folder"), L"x"));
}

}  // namespace
