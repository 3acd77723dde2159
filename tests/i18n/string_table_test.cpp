#include "i18n/string_table.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base_dir.h"
#include "deployment_config.h"
#include "resources/resource.h"
#include "support/test_util.h"

namespace {

using br_test::MakeTempSubdir;
using br_test::WriteFileBytes;

// The default texts, byte for byte, in the order of the key table.
struct DefaultText {
  const wchar_t* key;
  UINT id;
  const wchar_t* text;
};
const DefaultText kDefaults[] = {
    {L"BR_APP_TITLE", 100, L"错误报告"},
    {L"BR_INVALIDCMDLINE", 101, L"参数不对"},
    {L"BR_DETAIL_SHOW", 102, L"<<错误信息(&D)"},
    {L"BR_DETAIL_HIDE", 103, L">>错误信息(&D)"},
    {L"BR_FAIL_EXIT", 104, L"BugReport-失败"},
    {L"BR_SERVER_URL", 105, BR_REPORT_URL_W L"/cgi-bin/bugreport "},
    {L"BR_SEND_FAIL", 106, L"发送错误报告失败。"},
    {L"BR_TIP1", 107, L"$AppCallName$遇到错误，给您带来不便，我们深表歉意。"},
    {L"BR_TIP2", 121,
     L"我们已经产生了相关错误报告（报告中不包含您的任何隐私信息），希望您发送此报告给我们以帮助改善$AppCallName$的质量。"},
    {L"BR_PRIVACY_LICENSE", 127, L"（报告中不包含您的任何隐私信息）"},
    {L"BR_HELP", 108, L"我愿意协助$AppCallName$解决此问题(&A)"},
    {L"BR_CONTACT1", 109, L"请输入电话号码/email等"},
    {L"BR_SEND", 110, L"发送错误报告(&S)"},
    {L"BR_RESTART", 111, L"重启程序(&R)"},
    {L"BR_ASSIST", 112, L"我愿意协助$AppCallName$解决此问题(&A)"},
    {L"BR_NUVOACOUNT", 113, L"Nuvo帐号："},
    {L"BR_CONTACT2", 114, L"联系方式："},
    {L"BR_REASON", 115, L"这个问题是如何出现的？"},
    {L"BR_OK", 116, L"确定(&O)"},
    {L"BR_ERROR_INFO", 117, L"错误信息"},
    {L"BR_HASH1", 118, L"错误号："},
    {L"BR_HASH2", 126, L"$CrashSignature$"},
    {L"BR_UPDATE_FOR_BUG", 119,
     L"检测到当前问题已经在最新版$AppCallName$中修复，是否立刻升级到最版本？"},
    {L"BR_CTDOWNLOAD_FOR_BUG", 120,
     L"为更好的为您提供服务，建议您下载安装$AppCallName$错误检测工具，帮助您修复$AppCallName$功能。\r\n\r\n是否现在下载$AppCallName$错误检测工具？"},
    {L"BR_INPUTACCOUNT", 122, L"请输入您的Nuvo帐号"},
    {L"BR_YES", 123, L"是(&Y)"},
    {L"BR_NO", 124, L"否(&N)"},
    {L"BR_DMPING", 125, L"$AppCallName$遇到问题退出，正在为您生成错误报告，请稍候..."},
    {L"BR_UPDATE_TITLE", 140, L"立即修复"},
};

TEST(StringTableDefaults, ResourceHoldsEveryKeyWithItsText) {
  HMODULE self = GetModuleHandleW(nullptr);
  StringTable table;
  table.LoadDefaults(self);
  EXPECT_EQ(table.Size(), 29u);
  std::vector<std::wstring> keys = DefaultStringKeys();
  // Stops the test on a length mismatch; the loop indexes kDefaults by a position in keys and
  // could otherwise run past its end.
  ASSERT_EQ(keys.size(), sizeof(kDefaults) / sizeof(kDefaults[0]));
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(br_test::Narrow(kDefaults[i].key));
    EXPECT_EQ(keys[i], kDefaults[i].key);
    EXPECT_EQ(LoadResourceString(self, kDefaults[i].id), kDefaults[i].text);
    EXPECT_EQ(table.Get(kDefaults[i].key), kDefaults[i].text);
  }
  // Numbers the resource lacks, in a block that exists and in one that does not.
  EXPECT_EQ(LoadResourceString(self, 99), L"");
  // String resources are stored in blocks of 16. 99 falls in the block 96 to 111 and 141 in 128 to
  // 143, which both hold defaults; 4000 starts a block that no default uses.
  EXPECT_EQ(LoadResourceString(self, 141), L"");
  EXPECT_EQ(LoadResourceString(self, 4000), L"");
  EXPECT_EQ(table.Get(L"BR_NOT_A_KEY"), L"");
}

TEST(StringTableDefaults, ServerUrlComesBackAfterOverrides) {
  HMODULE self = GetModuleHandleW(nullptr);
  StringTable table;
  table.LoadDefaults(self);
  table.Set(L"BR_SERVER_URL", L"http://elsewhere.example/");
  table.RestoreServerUrl(self);
  EXPECT_EQ(table.Get(L"BR_SERVER_URL"), BR_REPORT_URL_W L"/cgi-bin/bugreport ");
}

// Blocks as GetPrivateProfileSectionW returns them: lines ended by NUL, block ended
// by an empty line.
TEST(StringTableIni, SectionLinesAreSplitAtTheFirstEquals) {
  // The bound passed below covers the whole array, so it is the empty line, not the bound, that
  // keeps BR_AFTER_END out.
  const wchar_t block[] =
      L"BR_OK=Ini OK\0"
      L"  \tBR_YES=Yes please \t\0"   // trimmed at both ends of the line
      L"BR_NO =No\0"                  // the blank stays part of the key
      L"BR_SEND= Send\0"              // ... and of the value
      L"no equals sign here\0"
      L"X_EXTRA=a=b\0"                // only the first "=" splits
      L"=no key\0"
      L"BR_HASH1=\0"                  // an empty value is stored
      L"\0"
      L"BR_AFTER_END=never\0";
  StringTable table;
  table.Set(L"BR_NO", L"default no");
  table.Set(L"BR_HASH1", L"default hash");
  table.ApplyIniSection(block, sizeof(block) / sizeof(wchar_t));
  EXPECT_EQ(table.Get(L"BR_OK"), L"Ini OK");
  EXPECT_EQ(table.Get(L"BR_YES"), L"Yes please");
  EXPECT_EQ(table.Get(L"BR_NO "), L"No");
  EXPECT_EQ(table.Get(L"BR_NO"), L"default no");
  EXPECT_EQ(table.Get(L"BR_SEND"), L" Send");
  EXPECT_EQ(table.Get(L"no equals sign here"), L"");
  EXPECT_EQ(table.Get(L"X_EXTRA"), L"a=b");
  EXPECT_EQ(table.Get(L""), L"no key");
  // Get gives the empty text for absent keys too; the default set beforehand is what shows that
  // the line took effect.
  EXPECT_EQ(table.Get(L"BR_HASH1"), L"");
  EXPECT_EQ(table.Get(L"BR_AFTER_END"), L"");
  // Seven keys come from the block, counting the empty one, and the untouched BR_NO makes eight.
  // The lookups of absent keys above must not have added entries.
  EXPECT_EQ(table.Size(), 8u);
}

TEST(StringTableIni, BlockWithoutTerminatorIsReadOnlyToItsBound) {
  // No NUL follows the 2, so the last line has to end at the bound of 7 characters and still be
  // stored.
  const wchar_t block[] = {L'A', L'=', L'1', L'\0', L'B', L'=', L'2'};
  StringTable table;
  table.ApplyIniSection(block, sizeof(block) / sizeof(wchar_t));
  EXPECT_EQ(table.Get(L"A"), L"1");
  EXPECT_EQ(table.Get(L"B"), L"2");
}

// INI files that carry more than the code page's letters are UTF-16 with a byte order
// mark, the form the profile functions read on every system.
std::string Utf16Ini(const std::wstring& text) {
  std::string bytes = "\xFF\xFE";
  for (wchar_t c : text) {
    // Low byte first, as the FF FE mark announces: U+786E is written as 6E 78.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

TEST(StringTableIni, RealFileAndASectionLargerThanTheFirstBuffer) {
  std::wstring dir = MakeTempSubdir(L"ini");
  std::wstring text = L"[OTHER]\r\nBR_OK=wrong section\r\n[STRINGTABLE]\r\n";
  // About 40 000 characters before the line that matters.
  for (int i = 0; i < 1000; ++i) {
    // Each line takes about 40 characters, so a read cut short by its buffer would miss the BR_OK
    // line added last.
    text += L"X_FILL" + std::to_wstring(i) + L"=" + std::wstring(30, L'f') + L"\r\n";
  }
  text += L"BR_OK=确定 last line\r\n";
  ASSERT_TRUE(WriteFileBytes(dir + L"bugreport.ini", Utf16Ini(text)));
  StringTable table;
  EXPECT_TRUE(table.ApplyIniFile(dir + L"bugreport.ini"));
  EXPECT_EQ(table.Get(L"BR_OK"), L"确定 last line");
  EXPECT_EQ(table.Get(L"X_FILL999"), std::wstring(30, L'f'));
  EXPECT_EQ(table.Size(), 1001u);

  ASSERT_TRUE(WriteFileBytes(dir + L"empty.ini", "[STRINGTABLE]\r\n[OTHER]\r\nBR_OK=x\r\n"));
  // An existing file whose section is empty counts as not applied, just like a missing file, and
  // neither may disturb values already in the table.
  EXPECT_FALSE(table.ApplyIniFile(dir + L"empty.ini"));
  EXPECT_FALSE(table.ApplyIniFile(dir + L"missing.ini"));
  EXPECT_EQ(table.Get(L"BR_OK"), L"确定 last line");
}

struct BundleCase {
  const char* name;
  std::string xml;     // written as the file; "<missing>" writes none
  // The expected return value; true does not promise that BR_OK changed, as skips_incomplete
  // shows.
  bool applied;
  const wchar_t* ok;   // BR_OK afterwards (starts as "default")
};

class StringTableBundle : public testing::TestWithParam<BundleCase> {};

TEST_P(StringTableBundle, AppliesOrFallsBack) {
  const BundleCase& c = GetParam();
  // The case name serves as folder name and as gtest name, so it may hold only letters, digits and
  // underscores.
  std::wstring path = MakeTempSubdir(br_test::Widen(c.name)) + L"BaseStringBundle.xml";
  if (c.xml != "<missing>") {
    ASSERT_TRUE(WriteFileBytes(path, c.xml));
  }
  StringTable table;
  table.Set(L"BR_OK", L"default");
  EXPECT_EQ(table.ApplyBundleFile(path), c.applied);
  // For a failed file this shows that nothing was applied in part: the broken case already carries
  // a text for BR_OK when its tags run out.
  EXPECT_EQ(table.Get(L"BR_OK"), c.ok);
}

// In skips_incomplete, elements lacking an id or a text are passed over without clearing BR_OK,
// and the call still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringTableBundle,
    testing::Values(
        BundleCase{"plain", "<s><a id=\"BR_OK\">Bundle OK</a></s>", true, L"Bundle OK"},
        BundleCase{"utf8_bom_decl",
                   "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                   "<s><x id=\"BR_OK\">\xE5\xA5\xBD &amp; &lt;ok&gt;</x></s>",
                   true, L"好 & <ok>"},
        BundleCase{"later_wins",
                   "<s><a id=\"BR_OK\">one</a><b id=\"BR_OK\">two</b></s>", true, L"two"},
        BundleCase{"skips_incomplete",
                   "<s><a>no id</a><b id=\"BR_OK\"></b><c id=\"BR_OK\"/><!-- c -->"
                   "<d id=\"X\">x</d></s>",
                   true, L"default"},
        BundleCase{"missing", "<missing>", false, L"default"},
        BundleCase{"empty_file", "", false, L"default"},
        BundleCase{"broken", "<s><a id=\"BR_OK\">cut", false, L"default"},
        BundleCase{"no_root", "<?xml version=\"1.0\"?><!-- nothing -->", false, L"default"}),
    [](const testing::TestParamInfo<BundleCase>& info) { return std::string(info.param.name); });

TEST(StringTableBundle, NumericCharacterReferencesKeepLineBreaks) {
  std::wstring path = MakeTempSubdir(L"crlf") + L"BaseStringBundle.xml";
  // The references give CR and LF twice, while the two raw blanks before the last word shrink to
  // one.
  ASSERT_TRUE(WriteFileBytes(path, "<s><a id=\"K\">one&#13;&#10;&#13;&#10;two  three</a></s>"));
  StringTable table;
  ASSERT_TRUE(table.ApplyBundleFile(path));
  // Raw white space in text is condensed by the parser; references are not.
  EXPECT_EQ(table.Get(L"K"), L"one\r\n\r\ntwo three");
}

struct InstallDirCase {
  const wchar_t* module;
  // Keeps its trailing backslash when a Bin folder was cut off, and has none otherwise.
  const wchar_t* install;
};

// The last folder name is compared as a whole and without regard to case: bIN matches, Binary and
// Bi do not.
TEST(InstallDir, BinFolderMeansItsParent) {
  const InstallDirCase cases[] = {
      {L"C:\\Nuvo\\Bin\\BugReport.exe", L"C:\\Nuvo\\"},
      {L"C:\\Nuvo\\bIN\\BugReport.exe", L"C:\\Nuvo\\"},
      {L"C:\\Nuvo\\Binary\\BugReport.exe", L"C:\\Nuvo\\Binary"},
      {L"C:\\Nuvo\\Bi\\BugReport.exe", L"C:\\Nuvo\\Bi"},
      {L"C:\\Nuvo\\App\\BugReport.exe", L"C:\\Nuvo\\App"},
      {L"C:\\Bin\\BugReport.exe", L"C:\\"},
      {L"\\\\server\\share\\bin\\BugReport.exe", L"\\\\server\\share\\"},
      {L"C:\\BugReport.exe", L""},  // no folder name to compare
      {L"BugReport.exe", L""},
      {L"\\BugReport.exe", L""},
      {L"", L""},
  };
  for (const InstallDirCase& c : cases) {
    EXPECT_EQ(InstallDirFromModulePath(c.module), c.install) << br_test::Narrow(c.module);
  }
}

TEST(InstallDir, TrailingSeparatorsAreRemovedBackslashesFirst) {
  EXPECT_EQ(TrimTrailingSeparators(L"C:\\Nuvo\\"), L"C:\\Nuvo");
  EXPECT_EQ(TrimTrailingSeparators(L"C:\\Nuvo\\\\"), L"C:\\Nuvo");
  EXPECT_EQ(TrimTrailingSeparators(L"C:\\Nuvo//"), L"C:\\Nuvo");
  // The text ends in a slash, so the backslash pass finds nothing, the slash pass removes one
  // character, and the backslash before it stays. In the reverse order, on the next line, both go.
  EXPECT_EQ(TrimTrailingSeparators(L"C:\\Nuvo\\/"), L"C:\\Nuvo\\");
  EXPECT_EQ(TrimTrailingSeparators(L"C:\\Nuvo/\\"), L"C:\\Nuvo");
  EXPECT_EQ(TrimTrailingSeparators(L"C:\\"), L"C:");
}

TEST(InstallDir, FollowsTheRunningProgram) {
  std::wstring module = GetModulePath();
  ASSERT_FALSE(module.empty());
  EXPECT_EQ(GetInstallDir(), InstallDirFromModulePath(module));
}

TEST(BaseDir, IsTheProgramFolderWithOneBackslash) {
  std::wstring module = GetModulePath();
  ASSERT_FALSE(module.empty());
  // On failure GetFileAttributesW returns all bits set, so this check also fails when the path
  // does not exist.
  EXPECT_EQ(GetFileAttributesW(module.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  std::wstring base = GetBaseDir();
  EXPECT_EQ(base, br_test::BinDir());
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(base.back(), L'\\');
  // The base is a prefix of the module path and no backslash follows it, so it ends at the path's
  // last one.
  EXPECT_EQ(base + module.substr(base.size()), module);
  EXPECT_EQ(module.find(L'\\', base.size()), std::wstring::npos);

  EXPECT_EQ(BaseDirFromModulePath(L"C:\\a\\b.exe"), L"C:\\a\\");
  EXPECT_EQ(BaseDirFromModulePath(L"C:\\b.exe"), L"C:\\");
  EXPECT_EQ(BaseDirFromModulePath(L"b.exe"), L"");
}

TEST(RecordLcid, IsTakenBeforeAnyFile) {
  SetRecordLcid(1041);
  EXPECT_EQ(GetRecordLcid(), 1041u);
  EXPECT_EQ(GetLCID(), 1041u);
  // The value outlives this test, so 1041 must not be left behind for later ones.
  SetRecordLcid(0);
  EXPECT_EQ(GetRecordLcid(), 0u);
}

}  // namespace
