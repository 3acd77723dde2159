/*
 * Builds one key-to-text map in layers and answers lookups from it. The first lookup runs
 * BuildStringTable, which loads the resource defaults, lays the INI section and then the XML
 * bundle over them, and finally puts the resource's server address back. The layers write into the
 * same map, so a later one replaces only the keys it names and a failed one leaves the earlier
 * texts standing. GetLCID chooses the bundle's folder during that build, so a SetRecordLcid call
 * made after the first lookup no longer changes the texts.
 */
#include "i18n/string_table.h"

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "core/base_dir.h"
#include "base/scoped_handle.h"
#include "logging/log.h"
#include "encoding/text_convert.h"
#include "resources/resource.h"
#include "tinyxml.h"

namespace {

struct DefaultKey {
  const wchar_t* key;
  UINT id;
};

// The keys that have a default, in the order they are loaded.
constexpr DefaultKey kDefaultKeys[] = {
    {L"BR_APP_TITLE", IDS_BR_APP_TITLE},
    {L"BR_INVALIDCMDLINE", IDS_BR_INVALIDCMDLINE},
    {L"BR_DETAIL_SHOW", IDS_BR_DETAIL_SHOW},
    {L"BR_DETAIL_HIDE", IDS_BR_DETAIL_HIDE},
    {L"BR_FAIL_EXIT", IDS_BR_FAIL_EXIT},
    {L"BR_SERVER_URL", IDS_BR_SERVER_URL},
    {L"BR_SEND_FAIL", IDS_BR_SEND_FAIL},
    {L"BR_TIP1", IDS_BR_TIP1},
    {L"BR_TIP2", IDS_BR_TIP2},
    {L"BR_PRIVACY_LICENSE", IDS_BR_PRIVACY_LICENSE},
    {L"BR_HELP", IDS_BR_HELP},
    {L"BR_CONTACT1", IDS_BR_CONTACT1},
    {L"BR_SEND", IDS_BR_SEND},
    {L"BR_RESTART", IDS_BR_RESTART},
    {L"BR_ASSIST", IDS_BR_ASSIST},
    {L"BR_NUVOACOUNT", IDS_BR_NUVOACOUNT},
    {L"BR_CONTACT2", IDS_BR_CONTACT2},
    {L"BR_REASON", IDS_BR_REASON},
    {L"BR_OK", IDS_BR_OK},
    {L"BR_ERROR_INFO", IDS_BR_ERROR_INFO},
    {L"BR_HASH1", IDS_BR_HASH1},
    {L"BR_HASH2", IDS_BR_HASH2},
    {L"BR_UPDATE_FOR_BUG", IDS_BR_UPDATE_FOR_BUG},
    {L"BR_CTDOWNLOAD_FOR_BUG", IDS_BR_CTDOWNLOAD_FOR_BUG},
    {L"BR_INPUTACCOUNT", IDS_BR_INPUTACCOUNT},
    {L"BR_YES", IDS_BR_YES},
    {L"BR_NO", IDS_BR_NO},
    {L"BR_DMPING", IDS_BR_DMPING},
    {L"BR_UPDATE_TITLE", IDS_BR_UPDATE_TITLE},
};
// A key added to or removed from the table needs this count changed too, or the build stops here.
static_assert(sizeof(kDefaultKeys) / sizeof(kDefaultKeys[0]) == 29, "one entry per default key");

constexpr wchar_t kServerUrlKey[] = L"BR_SERVER_URL";

// The size the section is first read with; a section that does not fit is read again
// with a larger buffer up to the bound, so no line is lost to a cut.
constexpr DWORD kIniSectionChars = 16384;
// The size doubles from 16384, so at most seven reads are made; what the last one returns at
// 1048576 characters is used even if it was cut.
constexpr DWORD kMaxIniSectionChars = 16384 * 64;
// I18n files hold a few dozen short texts; the bound only keeps a stray huge file
// from taking the memory.
constexpr DWORD kMaxXmlFileBytes = 16 * 1024 * 1024;

std::atomic<DWORD> g_record_lcid{0};

// Separate values let the callers log an absent file differently from one that cannot be opened,
// read or parsed.
enum class XmlLoad { kMissing, kFailed, kLoaded };

// Also true for a folder, because only the attributes are queried; LoadXmlFile then fails to open
// it and reports kFailed, not kMissing.
bool FileExistsW(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Reads the file through the wide API (TinyXML's own loader takes an 8-bit path) and
// parses it with encoding detection.
XmlLoad LoadXmlFile(const std::wstring& path, TiXmlDocument* doc) {
  if (!FileExistsW(path)) return XmlLoad::kMissing;
  br::ScopedFileHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return XmlLoad::kFailed;
  LARGE_INTEGER size = {};
  // An empty file counts as failed. The upper bound also guarantees that the size fits the DWORD
  // passed to ReadFile below.
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 ||
      size.QuadPart > kMaxXmlFileBytes) {
    return XmlLoad::kFailed;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr)) {
    return XmlLoad::kFailed;
  }
  // The file is open to other writers and may shrink after the size query, so only the bytes
  // actually delivered are parsed.
  bytes.resize(got);
  doc->Parse(bytes.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  return doc->Error() ? XmlLoad::kFailed : XmlLoad::kLoaded;
}

// `format` must take exactly one DWORD. With the bundle path and 2052 the tail has 31 characters,
// and a ten-digit id gives 37, so both fit. _snwprintf writes no terminator when the output fills
// the buffer, hence the one set by hand.
std::wstring FormatLcidPath(const std::wstring& install_dir, const wchar_t* format, DWORD lcid) {
  wchar_t tail[64];
  _snwprintf(tail, 64, format, lcid);
  tail[63] = L'\0';
  return install_dir + tail;
}

// No step in here may call GetString: this runs while the static in Instance is being initialised,
// and entering that initialisation again from the same thread is undefined behaviour.
StringTable BuildStringTable() {
  StringTable table;
  HMODULE self = GetModuleHandleW(nullptr);
  table.LoadDefaults(self);

  std::wstring base = GetBaseDir();
  // The file name is appended without a separator, so the base directory has to end in one.
  if (!base.empty()) table.ApplyIniFile(base + L"bugreport.ini");

  std::wstring install = GetInstallDir();
  if (install.empty()) {
    Log(BR_LOG_MODULE, L"Load String Bundle: Get Base Dir fail!");
  } else {
    // The format brings its own leading backslash, so the one GetInstallDir keeps after removing
    // "Bin" is trimmed first.
    table.ApplyBundleFile(FormatLcidPath(TrimTrailingSeparators(install),
                                         L"\\I18n\\%lu\\BaseStringBundle.xml", GetLCID()));
  }
  // The server address must not be redirected by a file a user can edit.
  table.RestoreServerUrl(self);
  return table;
}

}  // namespace

// Walks the block to the wanted entry. For id 37 the block is 37 / 16 + 1 = 3, and 37 % 16 = 5
// entries are skipped before the text is read.
std::wstring LoadResourceString(HMODULE module, UINT id) {
  // Strings live in blocks of 16; the block's name is id / 16 + 1. Reading the block
  // of the one language directly keeps the result independent of the UI language.
  HRSRC info = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1),
                               MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
  if (!info) return std::wstring();
  DWORD bytes = SizeofResource(module, info);
  HGLOBAL loaded = LoadResource(module, info);
  const WORD* words = loaded ? static_cast<const WORD*>(LockResource(loaded)) : nullptr;
  if (!words) return std::wstring();
  size_t count = bytes / sizeof(WORD);
  size_t pos = 0;
  // Each entry is a length word followed by that many UTF-16 units.
  for (UINT index = 0; index < id % 16; ++index) {
    // A length word may lead beyond the block, so the position is checked before each read and not
    // only after the loop.
    if (pos >= count) return std::wstring();
    pos += 1 + words[pos];
  }
  if (pos >= count) return std::wstring();
  size_t len = words[pos];
  // `pos` is below `count` here, so the subtraction cannot wrap; an entry claiming more units than
  // remain gives an empty text.
  if (len > count - pos - 1) return std::wstring();
  return std::wstring(reinterpret_cast<const wchar_t*>(words + pos + 1), len);
}

const StringTable& StringTable::Instance() {
  // Function-local static: the first caller builds, any concurrent caller waits until
  // the build is complete.
  static const StringTable table = BuildStringTable();
  return table;
}

// A key that is absent and a key stored with an empty text look the same to the caller.
std::wstring StringTable::Get(const std::wstring& key) const {
  auto it = strings_.find(key);
  return it == strings_.end() ? std::wstring() : it->second;
}

void StringTable::LoadDefaults(HMODULE module) {
  for (const DefaultKey& entry : kDefaultKeys) {
    std::wstring text = LoadResourceString(module, entry.id);
    if (text.empty()) {
      Log(BR_LOG_MODULE, L"[LoadStrings] string %u (%s) missing from the resource", entry.id,
          entry.key);
    }
    // Stored even when empty, so every default key exists in the map after this step and counts in
    // Size.
    strings_[entry.key] = text;
  }
}

// "name = a=b" is stored under "name " with the value " a=b", because only the ends of the line
// are trimmed and only the first "=" splits. Lines without "=" are skipped, and a repeated key
// keeps its last value.
void StringTable::ApplyIniSection(const wchar_t* block, size_t chars) {
  size_t pos = 0;
  while (pos < chars && block[pos] != L'\0') {
    size_t end = pos;
    while (end < chars && block[end] != L'\0') ++end;
    size_t first = pos;
    size_t last = end;
    while (first < last && iswspace(block[first])) ++first;
    while (last > first && iswspace(block[last - 1])) --last;
    std::wstring line(block + first, last - first);
    size_t eq = line.find(L'=');
    if (eq != std::wstring::npos) strings_[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
}

bool StringTable::ApplyIniFile(const std::wstring& path) {
  std::vector<wchar_t> buf;
  DWORD got = 0;
  for (DWORD size = kIniSectionChars;; size *= 2) {
    buf.assign(size, L'\0');
    got = GetPrivateProfileSectionW(L"STRINGTABLE", buf.data(), size, path.c_str());
    // size - 2 is how the call says the section did not fit.
    if (got + 2 < size || size >= kMaxIniSectionChars) break;
  }
  if (got == 0) return false;
  // `got` does not count the final NUL, so the block's end may be found through the bound instead
  // of an empty line.
  ApplyIniSection(buf.data(), got);
  return true;
}

bool StringTable::ApplyBundleFile(const std::wstring& path) {
  TiXmlDocument doc;
  switch (LoadXmlFile(path, &doc)) {
    case XmlLoad::kMissing:
      Log(BR_LOG_MODULE, L"Load String Bundle: no exist! %s", path.c_str());
      return false;
    case XmlLoad::kFailed:
      Log(BR_LOG_MODULE, L"Load String Bundle: Load File fail!");
      return false;
    case XmlLoad::kLoaded:
      break;
  }
  const TiXmlElement* root = doc.RootElement();
  if (!root) {
    Log(BR_LOG_MODULE, L"Load String Bundle: Get Root Element fail!");
    return false;
  }
  for (const TiXmlElement* item = root->FirstChildElement(); item;
       item = item->NextSiblingElement()) {
    const char* id = item->Attribute("id");
    const char* text = item->GetText();
    // GetText gives null for an element without text, so an empty entry in the bundle keeps the
    // text of the earlier layer instead of blanking it.
    if (id && text) strings_[Utf8ToWide(id)] = Utf8ToWide(text);
  }
  return true;
}

void StringTable::RestoreServerUrl(HMODULE module) {
  strings_[kServerUrlKey] = LoadResourceString(module, IDS_BR_SERVER_URL);
}

std::wstring GetString(const std::wstring& key) { return StringTable::Instance().Get(key); }

std::vector<std::wstring> DefaultStringKeys() {
  std::vector<std::wstring> keys;
  for (const DefaultKey& entry : kDefaultKeys) keys.push_back(entry.key);
  return keys;
}

void SetRecordLcid(DWORD lcid) { g_record_lcid.store(lcid); }
DWORD GetRecordLcid() { return g_record_lcid.load(); }

// Reads config.xml again on each call unless the record supplied a language; every failure along
// the way ends in the system default, so the caller needs no error path.
DWORD GetLCID() {
  DWORD lcid = GetRecordLcid();
  if (lcid != 0) {
    Log(BR_LOG_MODULE, L"GetLCID: from arg %lu", lcid);
    return lcid;
  }
  std::wstring install = GetInstallDir();
  if (install.empty()) {
    Log(BR_LOG_MODULE, L"GetLCID: Get Base Dir fail!");
    return GetSystemDefaultLCID();
  }
  std::wstring path = TrimTrailingSeparators(install) + L"\\I18n\\config.xml";
  TiXmlDocument doc;
  switch (LoadXmlFile(path, &doc)) {
    case XmlLoad::kMissing:
      Log(BR_LOG_MODULE, L"GetLCID: config not exist! %s", path.c_str());
      return GetSystemDefaultLCID();
    case XmlLoad::kFailed:
      Log(BR_LOG_MODULE, L"GetLCID: Load File fail!");
      return GetSystemDefaultLCID();
    case XmlLoad::kLoaded:
      break;
  }
  const TiXmlElement* root = doc.RootElement();
  if (!root) {
    Log(BR_LOG_MODULE, L"GetLCID: Get Root Element fail!");
    return GetSystemDefaultLCID();
  }
  for (const TiXmlElement* item = root->FirstChildElement(); item;
       item = item->NextSiblingElement()) {
    const char* id = item->Attribute("id");
    // A locale element without an id is passed over and the search goes on; the first one with an
    // id decides.
    if (item->ValueStr() == "locale" && id) {
      lcid = strtoul(id, nullptr, 10);
      Log(BR_LOG_MODULE, L"GetLCID: from config %lu", lcid);
      return lcid;
    }
  }
  lcid = GetSystemDefaultLCID();
  Log(BR_LOG_MODULE, L"GetLCID: from default %lu", lcid);
  return lcid;
}

// "C:\App\Bin\x.exe" gives "C:\App\", "C:\App\x.exe" gives "C:\App", and "C:\x.exe" gives an empty
// text because there is no second backslash.
std::wstring InstallDirFromModulePath(const std::wstring& module_path) {
  size_t last = module_path.rfind(L'\\');
  if (last == std::wstring::npos || last == 0) return std::wstring();
  size_t before = module_path.rfind(L'\\', last - 1);
  if (before == std::wstring::npos) return std::wstring();
  // The name of the folder holding the executable, taken from between the last two backslashes.
  std::wstring folder = module_path.substr(before + 1, last - before - 1);
  if (_wcsicmp(folder.c_str(), L"Bin") == 0) return module_path.substr(0, before + 1);
  return module_path.substr(0, last);
}

std::wstring GetInstallDir() {
  std::wstring path = GetModulePath();
  if (path.empty()) return std::wstring();
  return InstallDirFromModulePath(path);
}

// A text made only of backslashes becomes empty; separators inside the path are not touched.
std::wstring TrimTrailingSeparators(const std::wstring& dir) {
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == L'\\') --end;
  while (end > 0 && dir[end - 1] == L'/') --end;
  return dir.substr(0, end);
}
