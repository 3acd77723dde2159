/*
 * Turns registry values under an application's key into switches, text lists and a restart time,
 * and writes back the dump request and the restart time. Readers go through OpenAppKey, which
 * creates nothing; writers fall back on or start with CreateAppKey. What SetFullDumpRequest stores
 * is what NeedFullDump later weighs against a crash hash. NeedFullDump falls back on the
 * process-wide internal-mode flag, so ReadInterModSwitch has to run before it for the registry's
 * switch to count.
 */
#include "core/persistent_state.h"

#include <cwchar>

#include "core/internal_mode.h"
#include "base/scoped_handle.h"
#include "logging/log.h"
#include "encoding/text_convert.h"

namespace {

constexpr wchar_t kKeyPrefix[] = L"SOFTWARE\\Velmora\\bugReport\\";
// Counted in characters, unlike the byte limits below; the registry calls take bytes, so this
// buffer is passed as 100.
constexpr DWORD kHashBufferChars = 50;
constexpr DWORD kInstallDirBytes = 520;
constexpr DWORD kExcDirBytes = 260;
constexpr DWORD kExtRptFileBytes = 780;

// Gives an empty key on any failure, so callers treat a missing key and a refused access alike.
br::ScopedRegKey OpenAppKey(const std::wstring& appName, REGSAM access) {
  br::ScopedRegKey key;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(appName).c_str(), 0, access,
                    &raw) == ERROR_SUCCESS) {
    key.reset(raw);
  }
  return key;
}

// The application's key, created when missing; empty with *status when it cannot be.
br::ScopedRegKey CreateAppKey(const std::wstring& appName, REGSAM access, LONG* status) {
  // RegCreateKeyExW also opens a key that already exists, so callers need not check for one first.
  HKEY raw = nullptr;
  *status = RegCreateKeyExW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(appName).c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, access, nullptr, &raw, nullptr);
  return br::ScopedRegKey(*status == ERROR_SUCCESS ? raw : nullptr);
}

// Writes *value only on success, so a caller's default survives a missing value, another type or a
// wrong size.
bool ReadDword(HKEY key, const wchar_t* name, DWORD* value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(data)) {
    return false;
  }
  *value = data;
  return true;
}

// Reads a text value of at most maxBytes bytes. The buffer has room for one more
// character than the value may fill, so a value stored without its terminator still
// ends inside it.
bool ReadText(HKEY key, const wchar_t* name, DWORD maxBytes, std::wstring* text) {
  // For a limit of 520 bytes this makes 261 zeroed characters, of which the query may fill 260.
  std::wstring buffer(maxBytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = maxBytes;
  if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&buffer[0]),
                       &size) != ERROR_SUCCESS) {
    return false;
  }
  // Cuts at the first zero, which drops the stored terminator and the unused rest of the buffer.
  // An empty value gives an empty text and still counts as read.
  buffer.resize(wcslen(buffer.c_str()));
  *text = buffer;
  return true;
}

}  // namespace

std::wstring GetAppRegistryKeyPath(const std::wstring& appName) { return kKeyPrefix + appName; }

bool ReadInterModSwitch(const std::wstring& appName) {
  br::ScopedRegKey key = OpenAppKey(appName, KEY_READ);
  if (!key) return false;
  DWORD value = 0;
  if (!ReadDword(key.get(), L"bUseInterMod", &value) || value != 1) return false;
  SetInternalMode(true);
  return true;
}

bool NeedFullDump(const std::wstring& crashHash, const std::wstring& appName) {
  br::ScopedRegKey key = OpenAppKey(appName, KEY_READ);
  if (!key) return IsInternalMode();
  DWORD request = 0;
  if (!ReadDword(key.get(), L"FullDump", &request)) return IsInternalMode();
  // A request of 1 is tied to one crash: if HASH is missing, too long for the buffer or different,
  // control falls through to the internal-mode answer.
  if (request == 1) {
    wchar_t hash[kHashBufferChars] = {};
    DWORD size = sizeof(hash);
    if (RegQueryValueExW(key.get(), L"HASH", nullptr, nullptr, reinterpret_cast<BYTE*>(hash),
                         &size) == ERROR_SUCCESS) {
      // The registry can hand back text without a terminator. Forcing one into the last element
      // keeps the comparison inside the buffer and leaves at most 49 characters to compare.
      hash[kHashBufferChars - 1] = L'\0';
      if (crashHash == hash) return true;
    }
  }
  if (request == 2) return true;
  return IsInternalMode();
}

bool SetFullDumpRequest(DWORD value, const std::wstring& crashHash, const std::wstring& appName) {
  // Opening comes before creating so that clearing a request for an unknown application leaves no
  // empty key behind.
  br::ScopedRegKey key = OpenAppKey(appName, KEY_ALL_ACCESS);
  if (!key) {
    if (value == 0) return true;  // nothing stored, nothing to clear
    LONG status = ERROR_SUCCESS;
    key = CreateAppKey(appName, KEY_ALL_ACCESS, &status);
    if (!key) {
      Log(BR_LOG_MODULE, L"SetFullDumpRequest: create key failed (%ld)", static_cast<long>(status));
      return false;
    }
  }
  LONG status = RegSetValueExW(key.get(), L"FullDump", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&value), sizeof(value));
  if (status != ERROR_SUCCESS) {
    Log(BR_LOG_MODULE, L"SetFullDumpRequest: write FullDump failed (%ld)", static_cast<long>(status));
    return false;
  }
  // A value of 2 applies to every crash and 0 to none, so neither keeps a hash; a leftover one is
  // removed below.
  if (value != 0 && value != 2) {
    // The size is in bytes and includes the terminator: a hash of 32 characters is written as 66
    // bytes.
    status = RegSetValueExW(key.get(), L"HASH", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(crashHash.c_str()),
                            static_cast<DWORD>((crashHash.size() + 1) * sizeof(wchar_t)));
    // A failure here is only logged, because the result speaks for FullDump alone.
    if (status != ERROR_SUCCESS) {
      Log(BR_LOG_MODULE, L"SetFullDumpRequest: write HASH failed (%ld)", static_cast<long>(status));
    }
  } else {
    RegDeleteValueW(key.get(), L"HASH");  // usually absent: not a failure
  }
  return true;
}

bool ReadManifestDirs(std::vector<std::wstring>* installDirs,
                      std::vector<std::wstring>* excludedDirs, const std::wstring& appName) {
  // Cleared ahead of the early returns, so a failed read leaves no entries from an earlier call.
  installDirs->clear();
  excludedDirs->clear();
  if (appName.empty()) return false;
  br::ScopedRegKey key = OpenAppKey(appName, KEY_READ);
  if (!key) return false;
  std::wstring text;
  if (!ReadText(key.get(), L"InstallDir", kInstallDirBytes, &text)) return false;
  SplitString(text, L";", installDirs);
  // The exclusions are optional: without them the list stays empty and the result is still true.
  if (ReadText(key.get(), L"ExcDir", kExcDirBytes, &text)) SplitString(text, L";", excludedDirs);
  return true;
}

bool ReadExtraReportFiles(std::vector<std::wstring>* files, const std::wstring& appName) {
  files->clear();
  if (appName.empty()) return false;
  br::ScopedRegKey key = OpenAppKey(appName, KEY_READ);
  if (!key) return false;
  std::wstring text;
  if (!ReadText(key.get(), L"ExtRptFile", kExtRptFileBytes, &text)) return false;
  SplitString(text, L";", files);
  return true;
}

bool ReadLastRestartTime(const std::wstring& appName, ULONGLONG* fileTime) {
  br::ScopedRegKey key = OpenAppKey(appName, KEY_READ);
  if (!key) return false;
  DWORD type = 0;
  ULONGLONG data = 0;
  DWORD size = sizeof(data);
  // Type and size must both match before *fileTime is touched. On false, RestartCrashProcess sees
  // no earlier restart and goes ahead.
  if (RegQueryValueExW(key.get(), L"LastRestart", nullptr, &type, reinterpret_cast<BYTE*>(&data),
                       &size) != ERROR_SUCCESS ||
      type != REG_QWORD || size != sizeof(data)) {
    return false;
  }
  *fileTime = data;
  return true;
}

bool WriteLastRestartTime(const std::wstring& appName, ULONGLONG fileTime) {
  LONG status = ERROR_SUCCESS;
  // Write access is enough, as the old stamp is replaced unread. RestartCrashProcess calls this
  // only after the new process has started and ignores the result.
  br::ScopedRegKey key = CreateAppKey(appName, KEY_SET_VALUE, &status);
  if (!key) {
    Log(BR_LOG_MODULE, L"WriteLastRestartTime: create key failed (%ld)", static_cast<long>(status));
    return false;
  }
  status = RegSetValueExW(key.get(), L"LastRestart", 0, REG_QWORD,
                          reinterpret_cast<const BYTE*>(&fileTime), sizeof(fileTime));
  if (status != ERROR_SUCCESS) {
    Log(BR_LOG_MODULE, L"WriteLastRestartTime: write failed (%ld)", static_cast<long>(status));
    return false;
  }
  return true;
}
