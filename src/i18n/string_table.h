// Localised texts of the reporter, looked up by their "BR_" key.
//
// The process-wide table is built once, on the first GetString from any thread, from
// (in this order) the string-table resource of the running executable (language 2052),
// the "STRINGTABLE" section of "bugreport.ini" beside the executable, and the string
// bundle "<install dir>\I18n\<lcid>\BaseStringBundle.xml"; BR_SERVER_URL is always
// the resource's text. Afterwards it is only read, so lookups are safe from any thread.
// Missing or broken files are logged and fall back to the earlier source.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

// Text stored under `key` (exact, case-sensitive), or empty when no source names it.
std::wstring GetString(const std::wstring& key);

// The keys that have a default in the string-table resource, in loading order.
std::vector<std::wstring> DefaultStringKeys();

// Language id of the crash record (dwLcid), which takes precedence over config.xml.
// The driver stores it once after loading the record and before the first GetString;
// 0 (the start value) means "not given". Safe from any thread.
void SetRecordLcid(DWORD lcid);
DWORD GetRecordLcid();

// The language for the string bundle: the record's language when not 0, else the
// first <locale id="..."> of "<install dir>\I18n\config.xml", else the system default.
// Logs where the answer came from.
DWORD GetLCID();

// Install folder: the executable's folder, or its parent when that folder is named
// "Bin" (any letter case); in that case the result keeps its trailing backslash, so
// callers trim it with TrimTrailingSeparators before appending. Empty when the module
// path cannot be read or has fewer than two backslashes; the caller logs that.
std::wstring GetInstallDir();
// The same rule over a given full path of the executable. Pure.
std::wstring InstallDirFromModulePath(const std::wstring& module_path);
// `dir` without trailing backslashes and then without trailing slashes. Pure.
std::wstring TrimTrailingSeparators(const std::wstring& dir);

// Key-to-text map with the building steps, exposed so the steps can be tested one by
// one. Not thread-safe by itself: the process-wide instance is built under a one-time
// guard and then only read.
class StringTable {
 public:
  // The process-wide table, built completely on first use.
  static const StringTable& Instance();

  std::wstring Get(const std::wstring& key) const;
  void Set(const std::wstring& key, const std::wstring& text) { strings_[key] = text; }
  size_t Size() const { return strings_.size(); }

  // Every key of the default key table with its resource text from `module`.
  void LoadDefaults(HMODULE module);
  // Applies a block as GetPrivateProfileSectionW returns it: NUL-terminated lines, an
  // empty line ends it, `chars` bounds it. Lines are trimmed at both ends; the key is
  // what comes before the first "=", the value what follows, each taken literally.
  void ApplyIniSection(const wchar_t* block, size_t chars);
  // Reads the "STRINGTABLE" section of the INI file at `path`; false when there is no
  // such file or section, or it is empty.
  bool ApplyIniFile(const std::wstring& path);
  // Applies the children of the root element of a UTF-8 bundle document: the "id"
  // attribute is the key, the element's text the value. Logs and returns false when
  // the file is missing, cannot be read or parsed, or has no root element.
  bool ApplyBundleFile(const std::wstring& path);
  // Stores BR_SERVER_URL from `module`'s string table again.
  void RestoreServerUrl(HMODULE module);

 private:
  std::map<std::wstring, std::wstring> strings_;
};

// Text of string `id` in `module`'s string-table resource of language 2052; empty when
// the resource has no such string.
std::wstring LoadResourceString(HMODULE module, UINT id);
