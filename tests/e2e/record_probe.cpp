// record_probe.exe: stands in for the reporter. Loads the crash record from its own
// command line with the reporter's loader, writes every field and accessor to the file
// named by the environment variable BR_PROBE_OUT, then releases the host through the
// exit event. Exit code 0 when a record was loaded, 2 otherwise.
#include <windows.h>

#include <cstdio>
#include <string>

#include "core/bug_report_info.h"
#include "host/record_text.h"

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
  return out;
}

}  // namespace

int wmain() {
  CBugReportInfo& info = CBugReportInfo::Instance();
  const bool loaded = info.PaseCmdLine();
  std::string out = std::string("loaded=") + (loaded ? "1" : "0") + "\n";
  out += "CommandLineUtf8=" + Utf8(GetCommandLineW()) + "\n";
  if (loaded) {
    br_host::RecordStrings s;
    s.appName = info.GetAppName();
    s.appCallName = info.GetAppCallName();
    s.restartPath = info.GetRestartPath();
    s.restartCmdLine = info.GetRestartCmdLine();
    s.exePath = info.GetExePath();
    s.extendedInfo = info.GetExtendedInfo();
    s.hasExt = info.ExtInfo() != nullptr;
    s.ext1 = info.GetExt1();
    s.ext2 = info.GetExt2();
    s.ext3 = info.GetExt3();
    out += br_host::DescribeRecord(*info.BugInfo(), s);
    char line[160];
    std::snprintf(line, sizeof(line), "GetAppVersion=%lu\nIsNuvoExe=%d\n",
                  static_cast<unsigned long>(info.GetAppVersion()), info.IsNuvoExe() ? 1 : 0);
    out += line;
    out += "GetAppVersionText=" + Utf8(info.GetAppVersionText()) + "\n";
    out += "GetAppNameUtf8=" + Utf8(info.GetAppName()) + "\n";
    out += "GetExt3Utf8=" + Utf8(info.GetExt3()) + "\n";
    out += "GetLogDllPathUtf8=" + Utf8(info.GetLogDllPath()) + "\n";
    out += "GetCrashModuleName=" + info.GetCrashModuleName() + "\n";
  }
  wchar_t path[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"BR_PROBE_OUT", path, MAX_PATH)) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
      CloseHandle(file);
    }
  }
  if (loaded && info.ExitEvent()) SetEvent(info.ExitEvent());
  return loaded ? 0 : 2;
}
