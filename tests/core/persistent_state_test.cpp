// The per-application registry state, on the real registry of the Wine prefix. Each
// test works under an application name of its own and deletes its key afterwards.
#include "core/persistent_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal_mode.h"
#include "base/scoped_handle.h"

namespace {

// Exercises the settings kept per application under HKEY_CURRENT_USER: full dump requests, the
// internal mode switch, directory and file lists, and the last restart time. The fixture writes
// raw values with its Put helpers, calls the functions under test and reads the registry back, so
// both directions are checked apart from each other. Internal mode is state of the whole process
// and outlives a test, so it is switched off before and after each one along with deleting the
// key.
const wchar_t kHash[] = L"0123456789ABCDEF0123456789ABCDEF";

class PersistentStateTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t name[64];
    // The process id in the name keeps test processes running at the same time off each other's
    // key.
    swprintf(name, 64, L"BrTestState%lu", GetCurrentProcessId());
    app_ = name;
    keyPath_ = GetAppRegistryKeyPath(app_);
    // Clears what a run that never reached TearDown may have left under the same id.
    RegDeleteTreeW(HKEY_CURRENT_USER, keyPath_.c_str());
    SetInternalMode(false);
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, keyPath_.c_str());
    SetInternalMode(false);
  }

  // Creates the key when it is missing and otherwise opens it with its values intact, so the Put
  // helpers work in any order. Calling it alone leaves an empty key.
  br::ScopedRegKey Key() {
    HKEY raw = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &raw, nullptr);
    return br::ScopedRegKey(raw);
  }
  void PutDword(const wchar_t* name, DWORD value) {
    RegSetValueExW(Key().get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof(value));
  }
  void PutText(const wchar_t* name, const std::wstring& text) {
    // The size counts bytes and includes the terminator.
    RegSetValueExW(Key().get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  bool KeyExists() {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath_.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(raw);
    return true;
  }
  bool ValueExists(const wchar_t* name) {
    // With no output buffers this asks only whether the value is there, whatever its type.
    return RegGetValueW(HKEY_CURRENT_USER, keyPath_.c_str(), name, RRF_RT_ANY, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
  }
  DWORD GetDword(const wchar_t* name) {
    // Stays 0xFFFFFFFF when the value is missing or not a DWORD, so neither passes for a stored 0.
    DWORD value = 0xFFFFFFFF, size = sizeof(value);
    RegGetValueW(HKEY_CURRENT_USER, keyPath_.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                 &size);
    return value;
  }
  std::wstring GetText(const wchar_t* name) {
    wchar_t buffer[512] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, keyPath_.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS) {
      // Tells a missing value from one that holds an empty text.
      return L"<missing>";
    }
    return buffer;
  }

  std::wstring app_;
  std::wstring keyPath_;
};

TEST_F(PersistentStateTest, KeyPathHasNoExtraSeparator) {
  EXPECT_EQ(GetAppRegistryKeyPath(L"Nuvo"), L"SOFTWARE\\Velmora\\bugReport\\Nuvo");
  EXPECT_EQ(GetAppRegistryKeyPath(L""), L"SOFTWARE\\Velmora\\bugReport\\");
}

// Internal mode alone is enough. Otherwise FullDump must be a DWORD: 2 matches any crash, 1 only a
// crash whose hash equals the stored one, letter case included.
TEST_F(PersistentStateTest, NeedFullDumpDecisions) {
  enum Stored { kNoKey, kNoValue, kDword, kText };
  struct Case {
    const char* what;
    Stored stored;
    // Written for kDword only; kText stores the text "2" instead.
    DWORD request;
    const wchar_t* hash;  // stored "HASH", or null for none
    bool internal;
    bool expected;
  };
  // The overlong hash starts with all 32 characters of kHash, so a read that cut it to fit would
  // match by mistake.
  const Case cases[] = {
      {"no key", kNoKey, 0, nullptr, false, false},
      {"no key, internal mode", kNoKey, 0, nullptr, true, true},
      {"key without FullDump", kNoValue, 0, nullptr, false, false},
      {"request 0", kDword, 0, kHash, false, false},
      {"request 1, same hash", kDword, 1, kHash, false, true},
      {"request 1, hash in lower case", kDword, 1, L"0123456789abcdef0123456789abcdef", false, false},
      {"request 1, lower case, internal mode", kDword, 1, L"0123456789abcdef0123456789abcdef", true, true},
      {"request 1, no hash stored", kDword, 1, nullptr, false, false},
      {"request 1, hash longer than its buffer", kDword, 1,
       L"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789", false, false},
      {"request 2, any crash", kDword, 2, L"FFFF", false, true},
      {"request 3 is no request", kDword, 3, kHash, false, false},
      {"FullDump stored as the text 2", kText, 2, nullptr, false, false},
      {"FullDump as text, internal mode", kText, 2, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case without the values of the one before. A kNoKey case also needs a null hash,
    // because storing one would create the key.
    RegDeleteTreeW(HKEY_CURRENT_USER, keyPath_.c_str());
    if (c.stored != kNoKey) Key();
    if (c.stored == kDword) PutDword(L"FullDump", c.request);
    if (c.stored == kText) PutText(L"FullDump", L"2");
    if (c.hash) PutText(L"HASH", c.hash);
    SetInternalMode(c.internal);
    EXPECT_EQ(NeedFullDump(kHash, app_), c.expected);
  }
}

TEST_F(PersistentStateTest, SetFullDumpRequestStoresAndClears) {
  ASSERT_TRUE(SetFullDumpRequest(1, kHash, app_));
  EXPECT_EQ(GetDword(L"FullDump"), 1u);
  EXPECT_EQ(GetText(L"HASH"), kHash);
  EXPECT_TRUE(NeedFullDump(kHash, app_));
  EXPECT_FALSE(NeedFullDump(L"FEDCBA9876543210FEDCBA9876543210", app_));

  // A request for any crash drops the older hash.
  ASSERT_TRUE(SetFullDumpRequest(2, kHash, app_));
  EXPECT_EQ(GetDword(L"FullDump"), 2u);
  EXPECT_FALSE(ValueExists(L"HASH"));

  // What writing a full dump does: the request is gone afterwards.
  ASSERT_TRUE(SetFullDumpRequest(1, kHash, app_));
  ASSERT_TRUE(SetFullDumpRequest(0, L"", app_));
  // Clearing keeps the value and sets it to 0; only the hash is deleted.
  EXPECT_EQ(GetDword(L"FullDump"), 0u);
  EXPECT_FALSE(ValueExists(L"HASH"));
  EXPECT_FALSE(NeedFullDump(kHash, app_));
}

TEST_F(PersistentStateTest, ClearingAMissingKeyCreatesNothing) {
  // Nothing to clear counts as success.
  EXPECT_TRUE(SetFullDumpRequest(0, kHash, app_));
  EXPECT_FALSE(KeyExists());
  // Any other value creates the key.
  EXPECT_TRUE(SetFullDumpRequest(5, kHash, app_));
  EXPECT_TRUE(KeyExists());
  // The hash is stored for 5 as well, though that value asks for no particular dump in the
  // decisions above.
  EXPECT_EQ(GetText(L"HASH"), kHash);
}

TEST_F(PersistentStateTest, InternalModeSwitch) {
  struct Case {
    const char* what;
    bool asText;
    DWORD value;
    bool expected;
  };
  const Case cases[] = {
      {"DWORD 1", false, 1, true},
      {"DWORD 0", false, 0, false},
      {"DWORD 2", false, 2, false},
      {"text 1", true, 1, false},
  };
  // Reading the switch also sets the process-wide mode, so both are checked after each read. Only
  // a DWORD of exactly 1 turns it on.
  EXPECT_FALSE(ReadInterModSwitch(app_));  // no key
  EXPECT_FALSE(IsInternalMode());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the mode left on by the first case would hide whether a later read sets it.
    SetInternalMode(false);
    if (c.asText) {
      PutText(L"bUseInterMod", L"1");
    } else {
      PutDword(L"bUseInterMod", c.value);
    }
    EXPECT_EQ(ReadInterModSwitch(app_), c.expected);
    EXPECT_EQ(IsInternalMode(), c.expected);
  }
}

TEST_F(PersistentStateTest, ManifestDirsSplitAndLimits) {
  // The stale entries show that both lists are emptied even when the read fails.
  std::vector<std::wstring> install{L"stale"}, excluded{L"stale"};
  EXPECT_FALSE(ReadManifestDirs(&install, &excluded, app_));  // no key
  EXPECT_TRUE(install.empty());
  EXPECT_TRUE(excluded.empty());

  // ExcDir alone is never read.
  PutText(L"ExcDir", L"logs");
  EXPECT_FALSE(ReadManifestDirs(&install, &excluded, app_));
  EXPECT_TRUE(excluded.empty());

  PutText(L"InstallDir", L"C:\\A;;C:\\B;");
  PutText(L"ExcDir", L"logs;cache");
  ASSERT_TRUE(ReadManifestDirs(&install, &excluded, app_));
  // Empty parts are kept: two separators in a row and one at the end give four entries, two of
  // them empty.
  EXPECT_EQ(install, (std::vector<std::wstring>{L"C:\\A", L"", L"C:\\B", L""}));
  EXPECT_EQ(excluded, (std::vector<std::wstring>{L"logs", L"cache"}));

  // 129 characters and the terminator fill the 260 bytes of its buffer exactly; one
  // more and the value is not read at all, so nothing is excluded.
  PutText(L"ExcDir", std::wstring(129, L'x'));
  ASSERT_TRUE(ReadManifestDirs(&install, &excluded, app_));
  EXPECT_EQ(excluded, std::vector<std::wstring>{std::wstring(129, L'x')});
  PutText(L"ExcDir", std::wstring(130, L'x'));
  ASSERT_TRUE(ReadManifestDirs(&install, &excluded, app_));
  EXPECT_TRUE(excluded.empty());

  // Same rule for InstallDir at 520 bytes.
  PutText(L"InstallDir", std::wstring(259, L'd'));
  // 259 characters and the terminator are 260 x 2 = 520 bytes. One more fails the whole read,
  // unlike an overlong ExcDir, which only leaves its list empty.
  ASSERT_TRUE(ReadManifestDirs(&install, &excluded, app_));
  EXPECT_EQ(install, std::vector<std::wstring>{std::wstring(259, L'd')});
  PutText(L"InstallDir", std::wstring(260, L'd'));
  EXPECT_FALSE(ReadManifestDirs(&install, &excluded, app_));
  EXPECT_TRUE(install.empty());
}

TEST_F(PersistentStateTest, ValueWithoutTerminatorEndsInsideTheBuffer) {
  // 130 characters with no terminator: exactly the 260 bytes ExcDir may fill.
  PutText(L"InstallDir", L"C:\\A");
  std::wstring text(130, L'y');
  // Written directly, since PutText would add the terminator this test has to leave out.
  RegSetValueExW(Key().get(), L"ExcDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>(text.size() * sizeof(wchar_t)));
  std::vector<std::wstring> install, excluded;
  ASSERT_TRUE(ReadManifestDirs(&install, &excluded, app_));
  // Both outcomes are accepted, the value refused or taken; what counts is that no more than its
  // 130 characters come back.
  ASSERT_LE(excluded.size(), 1u);
  if (!excluded.empty()) {
    EXPECT_LE(excluded[0].size(), 130u);
  }
}

TEST_F(PersistentStateTest, ExtraReportFiles) {
  std::vector<std::wstring> files{L"stale"};
  EXPECT_FALSE(ReadExtraReportFiles(&files, app_));
  EXPECT_TRUE(files.empty());
  PutText(L"ExtRptFile", L"");
  EXPECT_TRUE(ReadExtraReportFiles(&files, app_));
  // An empty text succeeds with no files, not with one empty name.
  EXPECT_TRUE(files.empty());
  PutText(L"ExtRptFile", L"C:\\x.log;D:\\y.txt");
  ASSERT_TRUE(ReadExtraReportFiles(&files, app_));
  EXPECT_EQ(files, (std::vector<std::wstring>{L"C:\\x.log", L"D:\\y.txt"}));
  PutText(L"ExtRptFile", std::wstring(390, L'f'));  // 782 bytes with the terminator
  EXPECT_FALSE(ReadExtraReportFiles(&files, app_));
  EXPECT_FALSE(ReadExtraReportFiles(&files, L""));
}

}  // namespace

namespace {

TEST_F(PersistentStateTest, LastRestartTimeRoundTripsAsAQword) {
  ULONGLONG stamp = 7;
  EXPECT_FALSE(ReadLastRestartTime(app_, &stamp));  // no key
  // A failed read leaves the caller's value as it was.
  EXPECT_EQ(stamp, 7u);
  // The stamp uses bits above the lower 32, so storing or reading it as a DWORD would lose part of
  // it.
  ASSERT_TRUE(WriteLastRestartTime(app_, 0x01DB123456789ABCULL));
  ASSERT_TRUE(ReadLastRestartTime(app_, &stamp));
  EXPECT_EQ(stamp, 0x01DB123456789ABCULL);
  PutDword(L"LastRestart", 5);  // another type is not a stamp
  EXPECT_FALSE(ReadLastRestartTime(app_, &stamp));
}

}  // namespace
