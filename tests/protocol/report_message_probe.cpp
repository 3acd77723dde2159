// report_message_probe.exe: sends one detail upload or user-action report from a crash
// record laid out in its own memory, with this program's BR_SERVER_URL (it carries
// the reporter's string resources), and prints "result=<n>".
//   report_message_probe cmd4 <uin> <nRet> <description> <account> <details 0|1>
//   report_message_probe cmd5 <uin> <action>
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "protocol/cmd4_upload.h"
#include "protocol/cmd5_report.h"
#include "protocol/report_client.h"
#include "protocol/server_config.h"
#include "protocol_support.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 1;
  const bool cmd4 = wcscmp(argv[1], L"cmd4") == 0;
  if (cmd4 && argc < 7) return 1;
  br_host::RecordSettings settings = protocol_test::SampleSettings(wcstoul(argv[2], nullptr, 10));
  protocol_test::LoadedRecord record(settings, 0x401000);
  if (!record.loaded()) return 2;
  CBugReportInfo::Instance().SetBugText(L"probe report text \x62A5\x544A\r\n");
  // A module name that would add fields of its own if it went into the text unescaped.
  CBugReportInfo::Instance().SetCrashModule("proto&UIN=1&Cmd=9.dll", "4660");
  int result = 0;
  if (cmd4) {
    ServerConfig config;
    config.nRet = _wtoi(argv[3]);
    ServerConfig::Publish(config);
    result = SendCMD4(ReportClient::Instance(), argv[4], argv[5], _wtoi(argv[6]) != 0);
  } else {
    result = SendCMD5(ReportClient::Instance(), _wtoi(argv[3]));
  }
  std::printf("result=%d\n", result);
  return 0;
}
