// The table as the reporter builds it at run time: a probe program that prints its
// strings is copied into arranged install folders with or without "bugreport.ini",
// "I18n\config.xml" and a string bundle.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "deployment_config.h"
#include "logging/log_file_path.h"
#include "logging/log_record.h"
#include "support/test_util.h"
#include "i18n/string_table.h"

namespace {

using br_test::BinDir;
using br_test::MakeTempSubdir;
using br_test::Narrow;
using br_test::Widen;

const wchar_t kServerUrl[] = BR_REPORT_URL_W L"/cgi-bin/bugreport ";
const wchar_t kDefaultOk[] = L"确定(&O)";

// ran turns true only after the probe was copied, ran to exit code 0 and its output was read; on
// an early return values stays empty. Callers assert ran first. Reading values with [] inserts an
// empty string for a key the probe did not print.
struct ProbeResult {
  bool ran = false;
  std::map<std::wstring, std::wstring> values;  // "LCID", "THREADS" and the keys
};

// A file of an arranged folder, relative to the case's root.
struct File {
  // Joined straight onto root, so it has no leading backslash; root has to bring the separator
  // itself.
  const wchar_t* path;
  std::string content;
};

// Returns void because ASSERT_TRUE leaves the function with a plain return.
void WriteTree(const std::wstring& root, const std::vector<File>& files) {
  for (const File& f : files) {
    std::wstring full = root + f.path;
    // Create every folder on the way.
    for (size_t pos = root.size(); (pos = full.find(L'\\', pos)) != std::wstring::npos; ++pos) {
      // For "App\I18n\1033\X.xml" the loop creates "App", then "App\I18n", then "App\I18n\1033".
      // The result is ignored because files of one case share folders and an existing folder makes
      // the call fail; a folder that is really absent shows up in the write below.
      CreateDirectoryW(full.substr(0, pos).c_str(), nullptr);
    }
    ASSERT_TRUE(br_test::WriteFileBytes(full, f.content)) << Narrow(full);
  }
}

// Copies the probe to root + exe_rel and runs it there.
ProbeResult RunProbe(const std::wstring& root, const std::wstring& exe_rel,
                     const std::wstring& args = L"") {
  ProbeResult result;
  std::wstring exe = root + exe_rel;
  // Creates one level only, so exe_rel may name a single folder below root unless WriteTree has
  // already made the deeper ones.
  CreateDirectoryW(exe.substr(0, exe.rfind(L'\\')).c_str(), nullptr);
  // FALSE lets the copy replace an earlier one, which the cases that run the probe several times
  // in the same root depend on.
  if (!CopyFileW((BinDir() + L"string_probe.exe").c_str(), exe.c_str(), FALSE)) {
    ADD_FAILURE() << "copy probe to " << Narrow(exe) << " failed " << GetLastError();
    return result;
  }
  std::wstring out = root + L"probe_out.txt";
  // Removes the output of an earlier run in this root, so a probe that writes nothing cannot pass
  // with old results.
  DeleteFileW(out.c_str());
  br_test::ProcessResult run =
      br_test::RunProcess(L"\"" + exe + L"\" \"" + out + L"\" " + args, 60000);
  std::string bytes;
  // The order matters: the output is read only once the run is known to have started, finished in
  // time and returned 0.
  if (!run.started || run.timed_out || run.exit_code != 0 || !br_test::ReadFileBytes(out, &bytes)) {
    ADD_FAILURE() << "probe in " << Narrow(exe) << " started=" << run.started
                  << " timed_out=" << run.timed_out << " exit=" << run.exit_code;
    return result;
  }
  std::wstring text = Widen(bytes);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(L'\n', pos);
    // A last line without a newline still counts; pos then becomes size + 1 and ends the loop.
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(pos, end - pos);
    // Splits at the first "=", so a value may hold further ones. Lines without "=" are dropped.
    size_t eq = line.find(L'=');
    if (eq != std::wstring::npos) result.values[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  result.ran = true;
  return result;
}

// Computed on the machine that runs the tests, so expectations for the default language hold on
// any system locale.
std::wstring SystemLcidText() { return std::to_wstring(GetSystemDefaultLCID()); }

// ASCII only, so the file reads the same in every code page.
std::string Ini(const std::string& lines) { return "[STRINGTABLE]\r\n" + lines; }

std::string Bundle(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<strings>" + items + "</strings>\n";
}

std::string Config(const std::string& items) { return "<config>" + items + "</config>"; }

TEST(StringOverrides, NoFilesGivesTheResourceDefaults) {
  std::wstring root = MakeTempSubdir(L"nofiles");
  ProbeResult r = RunProbe(root, L"App\\BugReport.exe");
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.values[L"LCID"], SystemLcidText());
  EXPECT_EQ(r.values[L"BR_OK"], kDefaultOk);
  EXPECT_EQ(r.values[L"BR_SERVER_URL"], kServerUrl);
  EXPECT_EQ(r.values[L"BR_APP_TITLE"], L"错误报告");
  // Looks for backslash, r, backslash, n as separate characters, not for real line breaks. A real
  // newline in a value would end its line early in RunProbe's parsing.
  EXPECT_NE(r.values[L"BR_CTDOWNLOAD_FOR_BUG"].find(L"功能。\\r\\n\\r\\n是否"), std::wstring::npos);
  // Every default key is there and not empty.
  size_t keys = 0;
  for (const auto& kv : r.values) {
    // Passes over entries such as "LCID" that are not table keys.
    if (kv.first.compare(0, 3, L"BR_") != 0) continue;
    ++keys;
    EXPECT_FALSE(kv.second.empty()) << Narrow(kv.first);
  }
  // Adding or removing a default string means changing this count too.
  EXPECT_EQ(keys, 29u);
}

// Which source wins for BR_OK, and that BR_SERVER_URL never moves.
struct OverrideCase {
  // Serves as the temp folder name and as the gtest parameter name, so it must be unique and hold
  // only letters, digits and underscores.
  const char* name;
  // The folder name is part of the case: "Bin" in any letter case moves the I18n lookup one level
  // up.
  const wchar_t* exe;       // where the program sits below the case's root
  std::vector<File> files;
  // Never null, because SourceThatWins builds a std::wstring from it; use L"" for no arguments.
  const wchar_t* args;
  const wchar_t* lcid;      // expected GetLCID(); null: the system default
  const wchar_t* ok;        // expected BR_OK
  const wchar_t* extra;     // expected X_INI (an INI-only key)
};

// Fixture for the TEST_P cases only. They run under the suite name "Cases/StringOverrides", so
// they stay apart from the plain TEST(StringOverrides, ...) cases, which do not use this class.
class StringOverrides : public testing::TestWithParam<OverrideCase> {};

TEST_P(StringOverrides, SourceThatWins) {
  const OverrideCase& c = GetParam();
  std::wstring root = MakeTempSubdir(Widen(c.name));
  WriteTree(root, c.files);
  // X_INI has no resource default, so the probe is asked for it by name.
  ProbeResult r = RunProbe(root, c.exe, std::wstring(c.args) + L" /key:X_INI");
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.values[L"LCID"], c.lcid ? std::wstring(c.lcid) : SystemLcidText());
  EXPECT_EQ(r.values[L"BR_OK"], c.ok);
  // An empty expectation means the INI was not read; a key that was not printed reads as empty
  // too.
  EXPECT_EQ(r.values[L"X_INI"], c.extra);
  // Both override sources carry another URL, so this shows that neither can replace it.
  EXPECT_EQ(r.values[L"BR_SERVER_URL"], kServerUrl);
  // No case overrides this key, so it shows that an override leaves the other defaults alone.
  EXPECT_EQ(r.values[L"BR_APP_TITLE"], L"错误报告");
}

// The line without "=" stands before X_INI on purpose: finding X_INI proves that reading goes on
// after a malformed line.
const std::string kIniLines =
    "BR_OK=Ini OK\r\n"
    "BR_SERVER_URL=http://attacker.example/\r\n"
    "this line has no equals sign\r\n"
    "X_INI=from ini\r\n";
// Leaves out X_INI, so a case that expects both "Bundle OK" and "from ini" shows that the bundle
// is laid over the INI values key by key instead of replacing the table.
const std::string kBundleItems =
    "<s id=\"BR_OK\">Bundle OK</s><s id=\"BR_SERVER_URL\">http://attacker.example/</s>";
// Goes into folders that must not be consulted, so a wrong lookup is recognisable from the BR_OK
// value in the failure.
const std::string kDecoyItems = "<s id=\"BR_OK\">wrong folder</s>";

// Together the cases pin two orders. For the language, /lcid comes before config.xml, and the
// system default is last. For a text, the bundle of that language comes before the INI, and the
// resource default is last. In "bin_folder" the config beside Bin says 1033 and the one inside
// says 1031; the expected 1033 with "Bundle OK" proves that only the outer I18n was used.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringOverrides,
    testing::Values(
        OverrideCase{"ini_only", L"App\\BugReport.exe",
                     {{L"App\\bugreport.ini", Ini(kIniLines)}}, L"", nullptr, L"Ini OK",
                     L"from ini"},
        // Beside the executable only: an INI in the install folder above "Bin" is not read.
        OverrideCase{"ini_above_bin", L"Bin\\BugReport.exe",
                     {{L"bugreport.ini", Ini(kIniLines)}}, L"", nullptr, kDefaultOk, L""},
        OverrideCase{"bundle_beats_ini", L"App\\BugReport.exe",
                     {{L"App\\bugreport.ini", Ini(kIniLines)},
                      {L"App\\I18n\\1033\\BaseStringBundle.xml", Bundle(kBundleItems)}},
                     L"/lcid:1033", L"1033", L"Bundle OK", L"from ini"},
        OverrideCase{"bundle_of_other_language_unused", L"App\\BugReport.exe",
                     {{L"App\\bugreport.ini", Ini(kIniLines)},
                      {L"App\\I18n\\1033\\BaseStringBundle.xml", Bundle(kBundleItems)}},
                     L"/lcid:1031", L"1031", L"Ini OK", L"from ini"},
        OverrideCase{"broken_bundle_keeps_ini", L"App\\BugReport.exe",
                     {{L"App\\bugreport.ini", Ini(kIniLines)},
                      {L"App\\I18n\\1033\\BaseStringBundle.xml", "<strings><s id=\"BR_OK\">x"}},
                     L"/lcid:1033", L"1033", L"Ini OK", L"from ini"},
        // Installed in "Bin" (any letter case): I18n is beside that folder.
        OverrideCase{"bin_folder", L"Bin\\BugReport.exe",
                     {{L"I18n\\config.xml", Config("<locale id=\"1033\"/>")},
                      {L"I18n\\1033\\BaseStringBundle.xml", Bundle(kBundleItems)},
                      {L"Bin\\I18n\\config.xml", Config("<locale id=\"1031\"/>")},
                      {L"Bin\\I18n\\1033\\BaseStringBundle.xml", Bundle(kDecoyItems)}},
                     L"", L"1033", L"Bundle OK", L""},
        OverrideCase{"bin_mixed_case", L"bIN\\BugReport.exe",
                     {{L"I18n\\config.xml", Config("<locale id=\"1033\"/>")},
                      {L"I18n\\1033\\BaseStringBundle.xml", Bundle(kBundleItems)}},
                     L"", L"1033", L"Bundle OK", L""},
        // Any other folder name: I18n is inside it.
        OverrideCase{"binary_folder", L"Binary\\BugReport.exe",
                     {{L"I18n\\config.xml", Config("<locale id=\"1031\"/>")},
                      {L"I18n\\1031\\BaseStringBundle.xml", Bundle(kDecoyItems)},
                      {L"Binary\\I18n\\config.xml", Config("<locale id=\"1033\"/>")},
                      {L"Binary\\I18n\\1033\\BaseStringBundle.xml", Bundle(kBundleItems)}},
                     L"", L"1033", L"Bundle OK", L""},
        // The record's language comes before config.xml.
        OverrideCase{"record_lcid_beats_config", L"App\\BugReport.exe",
                     {{L"App\\I18n\\config.xml", Config("<locale id=\"1033\"/>")},
                      {L"App\\I18n\\1033\\BaseStringBundle.xml", Bundle(kDecoyItems)},
                      {L"App\\I18n\\2052\\BaseStringBundle.xml", Bundle(kBundleItems)}},
                     L"/lcid:2052", L"2052", L"Bundle OK", L""}),
    [](const testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

// GetLCID over config.xml variants, record language 0.
TEST(StringOverrides, LanguageFromConfig) {
  struct Case {
    const char* xml;  // null: no config.xml
    const wchar_t* lcid;  // null: the system default
  };
  // The first direct child named exactly "locale" that has an id decides: an element without id is
  // passed over, so 1041 wins in the third case. Leading digits are enough ("1033abc" gives 1033),
  // while "abc" gives 0 and does not fall back to the system default. Nested elements and "Locale"
  // do not count.
  const Case cases[] = {
      {nullptr, nullptr},
      {"<config><locale id=\"1033\"/></config>", L"1033"},
      {"<config><other id=\"5\"/><locale/><locale id=\"1041\"/><locale id=\"1033\"/></config>",
       L"1041"},
      {"<config><locale id=\"1033abc\"/></config>", L"1033"},
      {"<config><locale id=\"abc\"/></config>", L"0"},
      {"<config><Locale id=\"1033\"/><sub><locale id=\"7\"/></sub></config>", nullptr},
      {"<locale id=\"1033\"/>", nullptr},  // the root itself is not looked at
      {"<config><locale id=\"1033\">", nullptr},  // broken
      {"<?xml version=\"1.0\"?><!-- no root -->", nullptr},
      {"", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder per case keeps one case's config.xml out of the next, which matters for the case
    // that has none.
    std::wstring root = MakeTempSubdir(L"lcid" + std::to_wstring(n++));
    // Null writes no file, whereas "" writes an empty one; the two are separate cases.
    if (c.xml) WriteTree(root, {{L"App\\I18n\\config.xml", c.xml}});
    ProbeResult r = RunProbe(root, L"App\\BugReport.exe");
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.values[L"LCID"], c.lcid ? std::wstring(c.lcid) : SystemLcidText())
        << (c.xml ? c.xml : "(no config.xml)");
  }
}

TEST(StringOverrides, ThreadsRacingForTheFirstLookupSeeTheCompleteTable) {
  std::wstring root = MakeTempSubdir(L"threads");
  WriteTree(root, {{L"App\\bugreport.ini", Ini(kIniLines)},
                   {L"App\\I18n\\1033\\BaseStringBundle.xml", Bundle(kBundleItems)}});
  // The first lookup happens once per process, so each round starts a new probe to run the race
  // again.
  for (int round = 0; round < 3; ++round) {
    ProbeResult r = RunProbe(root, L"App\\BugReport.exe", L"/lcid:1033 /threads:32 /key:X_INI");
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.values[L"THREADS"], L"same");
    // The final table holds both overrides, so "same" means every thread saw them.
    EXPECT_EQ(r.values[L"BR_OK"], L"Bundle OK");
    EXPECT_EQ(r.values[L"X_INI"], L"from ini");
  }
}

// The English texts shipped beside the executable.
TEST(StringOverrides, ShippedEnglishBundleIsComplete) {
  // The build installs the data either where the reporter in the bin folder looks for
  // it (the folder above "bin") or beside the programs.
  std::wstring shipped =
      TrimTrailingSeparators(InstallDirFromModulePath(BinDir() + L"BugReport.exe")) + L"\\I18n\\";
  if (!br_test::FileExists(shipped + L"config.xml")) shipped = BinDir() + L"I18n\\";
  std::string config, bundle;
  ASSERT_TRUE(br_test::ReadFileBytes(shipped + L"config.xml", &config));
  ASSERT_TRUE(br_test::ReadFileBytes(shipped + L"1033\\BaseStringBundle.xml", &bundle));
  std::wstring root = MakeTempSubdir(L"shipped");
  WriteTree(root, {{L"App\\I18n\\config.xml", config},
                   {L"App\\I18n\\1033\\BaseStringBundle.xml", bundle}});

  // The shipped config forces no language.
  ProbeResult chinese = RunProbe(root, L"App\\BugReport.exe", L"/lcid:2052");
  ASSERT_TRUE(chinese.ran);
  ProbeResult system = RunProbe(root, L"App\\BugReport.exe");
  ASSERT_TRUE(system.ran);
  EXPECT_EQ(system.values[L"LCID"], SystemLcidText());

  ProbeResult english = RunProbe(root, L"App\\BugReport.exe", L"/lcid:1033");
  ASSERT_TRUE(english.ran);
  // The arranged tree has no bundle for 2052, so this run holds the resource defaults. It supplies
  // both the list of keys and the untranslated texts to compare with.
  for (const auto& kv : chinese.values) {
    const std::wstring& key = kv.first;
    if (key.compare(0, 3, L"BR_") != 0) continue;
    // A key absent from the English run is inserted as an empty string and caught by the check
    // below.
    const std::wstring& text = english.values[key];
    SCOPED_TRACE(Narrow(key));
    EXPECT_FALSE(text.empty());
    // These two must be identical in every language, so they skip the translation checks.
    if (key == L"BR_SERVER_URL" || key == L"BR_HASH2") {
      EXPECT_EQ(text, kv.second);
      continue;
    }
    EXPECT_NE(text, kv.second) << "not translated";
    for (wchar_t ch : text) EXPECT_LT(ch, 0x80) << "not English: " << Narrow(text);
    // Placeholders survive the translation.
    EXPECT_EQ(text.find(L"$AppCallName$") == std::wstring::npos,
              kv.second.find(L"$AppCallName$") == std::wstring::npos);
  }
  EXPECT_EQ(english.values[L"BR_OK"], L"&OK");
  EXPECT_EQ(english.values[L"BR_DETAIL_SHOW"], L"<<Error &details");
  EXPECT_NE(english.values[L"BR_CTDOWNLOAD_FOR_BUG"].find(L".\\r\\n\\r\\nDownload"),
            std::wstring::npos);
}

// The log lines that tell where the language and the texts came from. The probe is
// copied under a name of its own per case, so its log file holds only that run.
struct LogCase {
  const char* name;
  std::vector<File> files;
  const wchar_t* args;
  // Expected messages; "%ROOT%" stands for the program's folder, "%SYS%" for the
  // system's default language.
  std::vector<std::wstring> lines;
};

// Replaces until no placeholder is left, so dir itself must not contain one or the loop would not
// end. The lengths 6 and 5 are those of "%ROOT%" and "%SYS%". With dir "C:\t\App", "%ROOT%\I18n"
// becomes "C:\t\App\I18n".
std::wstring Fill(std::wstring text, const std::wstring& dir) {
  for (size_t pos; (pos = text.find(L"%ROOT%")) != std::wstring::npos;) text.replace(pos, 6, dir);
  for (size_t pos; (pos = text.find(L"%SYS%")) != std::wstring::npos;) {
    text.replace(pos, 5, SystemLcidText());
  }
  return text;
}

TEST(StringOverrides, LogLinesSayWhichSourceWasUsed) {
  wchar_t appdata[MAX_PATH] = {};
  ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appdata)));
  const std::wstring log_dir = std::wstring(appdata) + L"\\Velmora\\Logs\\";
  const std::string ok = "<s><a id=\"BR_OK\">b</a></s>";
  const LogCase cases[] = {
      {"nothing", {}, L"",
       {L"GetLCID: config not exist! %ROOT%\\I18n\\config.xml",
        L"Load String Bundle: no exist! %ROOT%\\I18n\\%SYS%\\BaseStringBundle.xml"}},
      {"from_arg", {{L"App\\I18n\\2052\\BaseStringBundle.xml", ok}}, L"/lcid:2052",
       {L"GetLCID: from arg 2052"}},
      {"from_config",
       {{L"App\\I18n\\config.xml", "<c><locale id=\"1033\"/></c>"},
        {L"App\\I18n\\1033\\BaseStringBundle.xml", "<s><a id=\"BR_OK\">cut"}},
       L"", {L"GetLCID: from config 1033", L"Load String Bundle: Load File fail!"}},
      {"from_default",
       {{L"App\\I18n\\config.xml", "<c><other/></c>"}}, L"",
       {L"GetLCID: from default %SYS%"}},
      {"broken_config",
       {{L"App\\I18n\\config.xml", "<c>"},
        {L"App\\I18n\\1033\\BaseStringBundle.xml", "<!-- no root -->"}},
       L"", {L"GetLCID: Load File fail!"}},
      {"no_root",
       {{L"App\\I18n\\config.xml", "<?xml version=\"1.0\"?>"},
        {L"App\\I18n\\1033\\BaseStringBundle.xml", "<!-- no root -->"}},
       L"/lcid:1033", {L"Load String Bundle: Get Root Element fail!"}},
  };
  int n = 0;
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring root = MakeTempSubdir(Widen(c.name));
    WriteTree(root, c.files);
    std::wstring exe_name = L"strlog" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                            std::to_wstring(n++);
    std::wstring log_path = log_dir + exe_name + L".zlg";
    DeleteFileW(log_path.c_str());
    ProbeResult r = RunProbe(root, L"App\\" + exe_name + L".exe", c.args);
    ASSERT_TRUE(r.ran);
    std::string bytes;
    ASSERT_TRUE(br_test::ReadFileBytes(log_path, &bytes)) << "the probe wrote no " << Narrow(log_path);
    std::vector<std::wstring> messages;
    for (size_t pos = 0, size = 0; pos < bytes.size(); pos += size) {
      br::LogEntry entry;
      ASSERT_TRUE(br::DecodeLogRecord(bytes.data() + pos, bytes.size() - pos, &entry, &size));
      if (entry.module == L"bugreport") messages.push_back(entry.message);
    }
    DeleteFileW(log_path.c_str());
    for (const std::wstring& line : c.lines) {
      std::wstring expected = Fill(line, root + L"App");
      EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end())
          << "missing log line: " << Narrow(expected);
    }
  }
}

}  // namespace
