// The server's link: which links are refused, which executable a browser command
// names, what DefaultBrowserKind makes of the prefix's http association, and the
// links handed to a recorder registered as this prefix's browser.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "protocol/follow_up_browser.h"
#include "protocol/follow_up_support.h"
#include "support/test_util.h"

namespace {

using follow_up_test::LogMark;
using follow_up_test::Recording;

// Keeps HKEY_CLASSES_ROOT\<name> of the prefix as it was: copied aside on construction,
// put back on destruction. The tests write their own entries in between.
class SavedClass {
 public:
  // Clears a backup left by an interrupted run first, because RegCopyTreeW merges into what is
  // already there and old entries would come back on restore. If the class does not exist nothing
  // is copied, and existed_ stays false so that the destructor leaves it absent.
  explicit SavedClass(const std::wstring& name) : name_(name), backup_(L"BrTestSaved_" + name) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, backup_.c_str());
    br::ScopedRegKey key;
    existed_ = RegOpenKeyExW(HKEY_CLASSES_ROOT, name_.c_str(), 0, KEY_READ, key.receive()) == ERROR_SUCCESS;
    if (existed_) {
      br::ScopedRegKey copy;
      RegCreateKeyExW(HKEY_CLASSES_ROOT, backup_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      copy.receive(), nullptr);
      saved_ = RegCopyTreeW(key.get(), nullptr, copy.get()) == ERROR_SUCCESS;
    }
  }
  ~SavedClass() {
    if (existed_ && !saved_) return;  // never delete what could not be copied aside
    // The tests' entries must go before the copy back, since RegCopyTreeW overwrites and adds but
    // does not remove keys that are missing from the source.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, name_.c_str());
    if (!existed_) return;
    br::ScopedRegKey copy, key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, backup_.c_str(), 0, KEY_READ, copy.receive()) == ERROR_SUCCESS &&
        RegCreateKeyExW(HKEY_CLASSES_ROOT, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        key.receive(), nullptr) == ERROR_SUCCESS &&
        RegCopyTreeW(copy.get(), nullptr, key.get()) == ERROR_SUCCESS) {
      // Reached only when the whole tree was copied back; after a failed restore the backup stays
      // in the registry as the remaining copy. The handle is closed before its key is deleted.
      copy.reset();
      RegDeleteTreeW(HKEY_CLASSES_ROOT, backup_.c_str());
    }
  }
  // False only when the class existed and could not be copied aside, the one case in which a test
  // must not overwrite it.
  bool ok() const { return !existed_ || saved_; }

 private:
  std::wstring name_, backup_;
  bool existed_ = false, saved_ = false;
};

// Creates the key with any missing parents. A null value leaves the default value unset, which
// differs from writing an empty string. ASSERT_EQ returns from this helper only, so the calling
// function carries on after a failure.
void SetDefault(const std::wstring& subkey, const std::wstring* value) {
  br::ScopedRegKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            key.receive(), nullptr),
            ERROR_SUCCESS);
  if (value) {
    // The byte count includes the terminating null that REG_SZ data should carry: "open" is (4 +
    // 1) * 2 = 10 bytes.
    ASSERT_EQ(RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                             static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
}

// HKCR\http\shell with the default verb `verb` (nullptr: no value) and the command of
// `commandVerb`.
void SetHttpShell(const wchar_t* verb, const std::wstring& commandVerb, const std::wstring* command) {
  // Removes the whole tree so that a verb or command from the previous table row cannot affect the
  // next one.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"http");
  std::wstring v = verb ? verb : L"";
  SetDefault(L"http\\shell", verb ? &v : nullptr);
  SetDefault(L"http\\shell\\" + commandVerb + L"\\command", command);
}

// Registers the recorder as the handler of a URL scheme.
void RegisterRecorderFor(const std::wstring& scheme) {
  RegDeleteTreeW(HKEY_CLASSES_ROOT, scheme.c_str());
  std::wstring description = L"URL:" + scheme;
  SetDefault(scheme, &description);
  br::ScopedRegKey key;
  RegOpenKeyExW(HKEY_CLASSES_ROOT, scheme.c_str(), 0, KEY_ALL_ACCESS, key.receive());
  // The shell treats a class as a URL scheme when this value exists, even if it is empty; the one
  // wide character written is the terminator.
  RegSetValueExW(key.get(), L"URL Protocol", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
  // The quotes around %1 keep the link together as one argument, and also explain why a quote
  // inside a link matters in RefusedLinksStartNothing.
  std::wstring command = br_test::Quote(follow_up_test::RecorderPath()) + L" \"%1\"";
  SetDefault(scheme + L"\\shell\\open\\command", &command);
}

class BrowserTest : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the three classes are copied aside before
  // SetUp and put back after the body, also when an assertion ended it early.
  SavedClass http_{L"http"}, https_{L"https"}, velmora_{L"velmora"};
  // A fatal failure here skips the test body, so nothing is overwritten when a class could not be
  // saved.
  void SetUp() override { ASSERT_TRUE(http_.ok() && https_.ok() && velmora_.ok()); }
};

// The scheme is matched without regard to case, but it has to be complete and at the very start:
// "http:/", "velmor:" and a leading blank are refused. Blanks, quotes, tabs and line breaks are
// refused anywhere in the link, since they could end the quoted argument of a browser command and
// add further ones.
TEST(LinkTest, OnlyWebAndProductLinksAreOpenable) {
  struct Case {
    const wchar_t* url;
    bool ok;
  } cases[] = {
      {L"http://127.0.0.1/help?id=1&x=%20", true},
      {L"HTTPS://127.0.0.1/", true},
      {L"velmora:open?page=help", true},
      {L"VELMORA://x", true},
      {L"", false},
      {L"http:/127.0.0.1/", false},
      {L"file:///C:/windows/system32/notepad.exe", false},
      {L"C:\\windows\\system32\\cmd.exe", false},
      {L"calc.exe", false},
      {L"\\\\127.0.0.1\\share\\tool.exe", false},
      {L"javascript:alert(1)", false},
      {L"ftp://127.0.0.1/", false},
      {L"velmor:x", false},
      {L" http://127.0.0.1/", false},
      {L"http://127.0.0.1/a b", false},
      {L"http://127.0.0.1/\" -new-window file:///C:/", false},
      {L"http://127.0.0.1/\ttab", false},
      {L"http://127.0.0.1/\r\nx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOpenableLink(c.url), c.ok) << br_test::Narrow(c.url);
}

// A leading quote takes everything up to the next quote, or to the end if there is none. Without
// one the name stops at the first blank or tab, so an unquoted path under "C:\Program Files"
// yields just "C:\Program". The next test relies on that result to get kind 0.
TEST(LinkTest, BrowserExecutableIsTheQuotedTextOrTheFirstWord) {
  struct Case {
    const wchar_t* command;
    const wchar_t* exe;
  } cases[] = {
      {L"\"C:\\Program Files\\Web Browser\\browser.exe\" -url \"%1\"", L"C:\\Program Files\\Web Browser\\browser.exe"},
      {L"C:\\Program Files\\Web Browser\\browser.exe -url %1", L"C:\\Program"},
      {L"C:\\b\\browser.exe\t%1", L"C:\\b\\browser.exe"},
      {L"C:\\b\\browser.exe", L"C:\\b\\browser.exe"},
      {L"\"C:\\b\\unterminated.exe", L"C:\\b\\unterminated.exe"},
      {L"\"\" %1", L""},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(BrowserExecutableOf(c.command), c.exe) << br_test::Narrow(c.command);
}

// In this table 0 means that no existing program could be found for the command, 1 a browser other
// than Internet Explorer, and 3 an iexplore.exe that is not an old one. The files are real copies
// because the outcome depends on the program being present.
TEST_F(BrowserTest, KindFollowsTheHttpAssociation) {
  std::wstring dir = br_test::MakeTempSubdir(L"browsers");
  std::wstring blankDir = dir + L"Web Browser\\";
  CreateDirectoryW(blankDir.c_str(), nullptr);
  CreateDirectoryW((dir + L"ie8").c_str(), nullptr);
  CreateDirectoryW((dir + L"ienover").c_str(), nullptr);
  std::wstring other = blankDir + L"browser.exe";
  std::wstring ie8 = dir + L"ie8\\iexplore.exe",
               ieNoVersion = dir + L"ienover\\iexplore.exe";
  ASSERT_TRUE(CopyFileW(follow_up_test::RecorderPath().c_str(), other.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW((br_test::BinDir() + L"follow_up_ie8.exe").c_str(), ie8.c_str(), FALSE));
  // The recorder under the name iexplore.exe gives 3 while the same file as browser.exe gives 1,
  // so the file name decides between them.
  ASSERT_TRUE(CopyFileW(follow_up_test::RecorderPath().c_str(), ieNoVersion.c_str(), FALSE));

  // In the row "named verb without its command" the shell key names view but only open has a
  // command. The expected 0 shows that there is no fallback to open.
  struct Case {
    const char* name;
    const wchar_t* verb;      // default value of http\shell (nullptr: none)
    const wchar_t* commandVerb;
    std::wstring command;
    int kind;
  } cases[] = {
      {"quoted path with blanks", nullptr, L"open", br_test::Quote(other) + L" \"%1\"", 1},
      {"unquoted path with blanks", nullptr, L"open", other + L" %1", 0},
      {"empty command", nullptr, L"open", L"", 0},
      {"missing program", nullptr, L"open", L"C:\\no\\such\\browser.exe %1", 0},
      {"verb named by the shell key", L"view", L"view", br_test::Quote(other) + L" %1", 1},
      {"named verb without its command", L"view", L"open", br_test::Quote(other) + L" %1", 0},
      {"Internet Explorer 8", nullptr, L"open", ie8 + L" -nohome", 3},
      {"iexplore.exe without version", nullptr, L"open", ieNoVersion, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetHttpShell(c.verb, c.commandVerb, &c.command);
    EXPECT_EQ(DefaultBrowserKind(), c.kind);
  }
  // A missing http key gives 1, whereas a key with an empty command gave 0 in the table above.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, L"http");
  EXPECT_EQ(DefaultBrowserKind(), 1);  // no association at all
}

// Major version of a file's fixed version information, or -1.
int MajorVersionOf(const std::wstring& path) {
  // A size of 0 means that the file has no version resource; the condition below then stops before
  // the empty buffer is used.
  DWORD ignored = 0, size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  std::vector<BYTE> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  if (!size || !GetFileVersionInfoW(path.c_str(), 0, size, info.data()) ||
      !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &n) || !fixed)
    return -1;
  // The major version is the upper half of dwFileVersionMS: 6.0 is stored as 0x00060000 and gives
  // 6.
  return HIWORD(fixed->dwFileVersionMS);
}

// The copy is named in capitals, unlike the iexplore.exe files in the kind table, so the name has
// to be recognised in either case.
TEST_F(BrowserTest, OldInternetExplorerIsKindTwo) {
  std::wstring ie6 = br_test::MakeTempSubdir(L"ie6") + L"IEXPLORE.EXE";
  ASSERT_TRUE(CopyFileW((br_test::BinDir() + L"follow_up_ie6.exe").c_str(), ie6.c_str(), FALSE));
  // Checks what the system reports for the copy before testing the kind, as the expected 2 makes
  // sense only if version 6 is really seen.
  int major = MajorVersionOf(ie6);
  if (major != 6)
    GTEST_SKIP() << "Wine reads the version of its own built-in iexplore.exe (" << major
                 << ") for any file of that name, not the file's";
  std::wstring command = br_test::Quote(ie6) + L" %1";
  SetHttpShell(nullptr, L"open", &command);
  EXPECT_EQ(DefaultBrowserKind(), 2);
}

TEST_F(BrowserTest, LinksReachTheRegisteredBrowser) {
  for (const wchar_t* scheme : {L"http", L"https", L"velmora"}) RegisterRecorderFor(scheme);
  const wchar_t* links[] = {
      L"http://127.0.0.1/help?id=1",
      L"HTTPS://127.0.0.1/secure",
      L"VELMORA:open?page=help",
  };
  for (const wchar_t* link : links) {
    SCOPED_TRACE(br_test::Narrow(link));
    // Has to exist before the link is opened, because the recorder learns its target file from the
    // inherited environment. A new one per link also deletes the earlier record, so a single line
    // can only belong to this link.
    Recording rec(L"browser");
    LogMark mark;
    EXPECT_TRUE(OpenUrlWithDefBrowser(link));
    // The shell may start the handler after the call has returned, hence the wait of up to ten
    // seconds.
    std::vector<std::wstring> lines = rec.WaitForLines(10000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(link), std::wstring::npos) << br_test::Narrow(lines[0]);
    EXPECT_TRUE(mark.Logged(std::wstring(L"OpenUrlWithDefBrowser, url=") + link)) << mark.Text();
    EXPECT_TRUE(mark.Logged(std::wstring(L"OpenUrlWithDefBrowserInternal, url=") + link)) << mark.Text();
  }
}

TEST_F(BrowserTest, RefusedLinksStartNothing) {
  // With the recorder behind each scheme, a link that slipped through would leave a line instead
  // of failing unnoticed.
  for (const wchar_t* scheme : {L"http", L"https", L"velmora"}) RegisterRecorderFor(scheme);
  // The recorder also stands where a local path would lead.
  std::wstring local = br_test::MakeTempSubdir(L"local") + L"tool.exe";
  ASSERT_TRUE(CopyFileW(follow_up_test::RecorderPath().c_str(), local.c_str(), FALSE));
  // The last link closes the quoted %1 early and would pass the local program as an argument of
  // its own.
  const std::wstring links[] = {
      local,
      L"file:///" + local,
      L"ftp://127.0.0.1/tool.exe",
      L"http://127.0.0.1/\" " + local,
  };
  Recording rec(L"refused");
  for (const std::wstring& link : links) {
    SCOPED_TRACE(br_test::Narrow(link));
    LogMark mark;
    // Each of the three entry points has to refuse on its own, since the inner two can be called
    // directly as well.
    EXPECT_FALSE(OpenUrlWithDefBrowser(link));
    EXPECT_FALSE(OpenUrlWithDefBrowserInternal(link));
    EXPECT_FALSE(OpenUrlWithIEInternal(link));
    EXPECT_TRUE(mark.Logged(L"OpenUrlWithDefBrowser: refused link")) << mark.Text();
  }
  // A refused link gives nothing to wait for, so a wrongly started recorder gets half a second to
  // write before the record is checked.
  Sleep(500);
  EXPECT_TRUE(rec.Lines().empty());
}

}  // namespace
