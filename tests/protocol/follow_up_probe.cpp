// follow_up_probe.exe assist|update: asks the report server for its configuration
// (CMD3) and then runs one follow-up action as the report dialog does. Prints
// "ack=", "result=" and this run's own log lines as "log=" (UTF-8).
// follow_up_probe.exe fetch <url> <path>: only the assist tool's download of url.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "core/bug_report_info.h"
#include "protocol/follow_up.h"
#include "protocol/follow_up_support.h"
#include "protocol/report_client.h"

namespace {

void PrintLog() {
  for (const std::wstring& line : follow_up_test::OwnLogMessages())
    std::printf("log=%s\n", br_test::Narrow(line).c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  if (wcscmp(argv[1], L"fetch") == 0 && argc == 4) {
    bool fetched = FetchAssistToolFrom(ReportClient::Instance().Internet(), br_test::Narrow(argv[2]),
                                       argv[3]);
    std::printf("result=%d\n", fetched ? 1 : 0);
    PrintLog();
    return 0;
  }
  CBugReportInfo::Instance().SetCrashHash(L"00112233445566778899AABBCCDDEEFF");
  bool ack = ReportClient::Instance().SendCMD3(1);
  bool result = false;
  if (wcscmp(argv[1], L"assist") == 0) {
    result = DownloadAssitTools();
  } else if (wcscmp(argv[1], L"update") == 0) {
    result = UpdateCrashApp();
  } else {
    return 1;
  }
  std::printf("ack=%d\nresult=%d\n", ack ? 1 : 0, result ? 1 : 0);
  PrintLog();
  return 0;
}
