// Stands in for the reporter behind testhost.exe (--reporter): runs the reporter's
// start-up (record, crash artefacts, manifest thread), builds the detail package with
// the log filters of a file, writes it, then releases the host.
// Environment: BR_PROBE_OUT (package file; OUT.txt gets key=value lines),
// BR_PROBE_APP (the application name the host gives),
// BR_PROBE_FILTERS (UTF-8 lines "name<TAB>count<TAB>modules<TAB>hashes<TAB>addresses",
// lists separated by ","), BR_PROBE_INSTALL_DIR and BR_PROBE_EXT_FILES (the
// application's "InstallDir" and "ExtRptFile", set before the start-up).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bug_report_info.h"
#include "core/persistent_state.h"
#include "core/report_files.h"
#include "encoding/text_convert.h"
#include "packaging/detail_package.h"
#include "packaging/file_manifest.h"
#include "support/test_util.h"

namespace {

// Returns an empty string for a variable that is unset, empty or longer than 2047 characters. For
// a value that does not fit, the call returns the size it needs, which the upper bound catches.
std::wstring Env(const wchar_t* name) {
  wchar_t buffer[2048] = {};
  DWORD n = GetEnvironmentVariableW(name, buffer, 2048);
  return n > 0 && n < 2048 ? std::wstring(buffer, n) : std::wstring();
}

// Keeps empty parts, so "a,,b" gives three parts and an empty text gives one empty part. The
// result is never empty.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// An empty path or an unreadable file means no filters. A line without exactly five fields is
// skipped, which also covers the empty part after a final newline.
std::vector<LogFilter> ReadFilters(const std::wstring& path) {
  std::vector<LogFilter> filters;
  std::string text;
  if (path.empty() || !br_test::ReadFileBytes(path, &text)) return filters;
  for (const std::string& line : Split(text, '\n')) {
    std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 5) continue;
    LogFilter filter;
    filter.name = fields[0];
    // Text that is not a number becomes a count of 0.
    filter.logCount = static_cast<uint32_t>(std::strtoul(fields[1].c_str(), nullptr, 10));
    std::vector<std::string>* lists[] = {&filter.modules, &filter.crashInfos, &filter.errorAddresses};
    for (int i = 0; i < 3; ++i) {
      // An empty field must leave the list empty; Split would turn it into a list holding one
      // empty string.
      if (!fields[2 + i].empty()) *lists[i] = Split(fields[2 + i], ',');
    }
    filters.push_back(filter);
  }
  return filters;
}

// A key that cannot be opened leaves the setting unwritten without any message, and the probe
// carries on.
void SetAppText(const std::wstring& appName, const wchar_t* name, const std::wstring& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(appName).c_str(), 0, nullptr, 0,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void Line(std::string* out, const char* key, const std::wstring& value) {
  *out += std::string(key) + "=" + WideToUtf8(value) + "\n";
}

}  // namespace

// Exit code 2 means the start-up failed; in that case no output file is written.
int wmain(int argc, wchar_t** argv) {
  CBugReportInfo& info = CBugReportInfo::Instance();
  // The registry is set up before the start-up reads it.
  const std::wstring appName = Env(L"BR_PROBE_APP");
  const std::wstring installDir = Env(L"BR_PROBE_INSTALL_DIR");
  const std::wstring extFiles = Env(L"BR_PROBE_EXT_FILES");
  if (!installDir.empty()) SetAppText(appName, L"InstallDir", installDir);
  if (!extFiles.empty()) SetAppText(appName, L"ExtRptFile", extFiles);
  if (!info.Initialize()) return 2;
  // Noted before the package is built, because building it waits for the manifest thread and
  // clears the handle.
  const bool manifestStarted = info.Md5Thread() != nullptr;

  const std::string package = GetDetail2(kDumpTypeMid, true, ReadFilters(Env(L"BR_PROBE_FILTERS")));
  // Removed only now, since the list of extra files is still looked up while the package is built.
  RegDeleteKeyW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(appName).c_str());

  std::string out;
  char number[32];
  std::snprintf(number, sizeof(number), "%08X", static_cast<unsigned>(info.BugInfo()->dwLogRunId));
  out += std::string("runid=") + number + "\n";
  std::snprintf(number, sizeof(number), "%lu", static_cast<unsigned long>(info.BugInfo()->dwProcessId));
  out += std::string("pid=") + number + "\n";
  out += std::string("manifest_started=") + (manifestStarted ? "1" : "0") + "\n";
  out += "stack_bytes=" + std::to_string(info.GetCallStackText().size()) + "\n";
  Line(&out, "mini", GetDumpFileName(kDumpTypeMini));
  Line(&out, "txt", GetTxtFileName());
  Line(&out, "manifest", GetManifestFileName());
  Line(&out, "hostlog", GetHostLogCopy());
  const std::wstring outPath = Env(L"BR_PROBE_OUT");
  br_test::WriteFileBytes(outPath, package);
  // The package is written first and the key=value lines go to a ".part" file that is then
  // renamed. Whoever waits for OUT.txt therefore finds it complete, with the package already
  // beside it.
  br_test::WriteFileBytes(outPath + L".part", out);
  MoveFileExW((outPath + L".part").c_str(), (outPath + L".txt").c_str(), MOVEFILE_REPLACE_EXISTING);
  // Comes last, so the host is released only after all output has been written.
  SetEvent(info.ExitEvent());
  return 0;
}
