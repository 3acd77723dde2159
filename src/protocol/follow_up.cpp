#include "protocol/follow_up.h"

#include "core/bug_report_info.h"
#include "logging/log.h"
#include "protocol/report_client.h"
#include "protocol/server_config.h"

bool UpdateCrashApp() {
  if (!ServerConfig::Copy().NeedUpdate(CBugReportInfo::Instance())) return false;
  return LaunchUpdater(LocateUpdater());
}

bool FetchAssistTool(ReportClient& client, std::wstring& path) {
  // Set before the download, so path names the target file even when false is returned.
  path = AssistToolDir() + kAssistToolFileName;
  return FetchAssistToolFrom(client.Internet(), AssistToolUrl(), path);
}

bool DownloadAssitTools() {
  CBugReportInfo& crash = CBugReportInfo::Instance();
  if (!ServerConfig::Copy().NeedAssistTool(crash)) return false;
  std::wstring path;
  if (!FetchAssistTool(ReportClient::Instance(), path)) return false;
  return RunAssistTool(path, crash.GetUin(), crash.GetCrashHash(), DeployedPublisher());
}
