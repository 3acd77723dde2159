#include "protocol/report_client.h"

#include "base/scoped_handle.h"
#include "core/internal_mode.h"
#include "deployment_config.h"
#include "encoding/text_convert.h"
#include "i18n/string_table.h"
#include "logging/log.h"
#include "protocol/http_transport.h"

namespace {

constexpr char kAgentName[] = "Nuvo Bug Report Tool";
constexpr char kBuiltInReportUrl[] = BR_REPORT_URL_A "/cgi-bin/bugreport";
constexpr char kBuiltInStatUrl[] = BR_STAT_URL_A "/cgi-bin/bugrptex";

bool OpenOnUrl(ReportClient& client, const std::string& url, HINTERNET* connect,
               HINTERNET* request) {
  if (OpenReportRequest(client.Internet(), url, connect, request)) return true;
  Log(BR_LOG_MODULE, L"打开BR服务器连接(url=%s)失败", AnsiToWide(url).c_str());
  return false;
}

}  // namespace

ReportClient& ReportClient::Instance() {
  static ReportClient client;
  return client;
}

ReportClient::ReportClient() {
  // PRECONFIG takes the proxy settings from the registry; the last 0 leaves the handle
  // synchronous.
  hInternet_ = InternetOpenA(kAgentName, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
}

ReportClient::~ReportClient() {
  if (hInternet_) InternetCloseHandle(hInternet_);
}

unsigned __stdcall SendCmd3ThreadProc(void* arg) {
  // The key is read through the pointer on the new thread, so the number must stay alive until
  // then.
  if (arg) ReportClient::Instance().SendCMD3(*static_cast<const uint32_t*>(arg));
  return 0;
}

std::string GetReportUrl() {
  // Internal mode bypasses the string table.
  if (IsInternalMode()) return kBuiltInReportUrl;
  // Used as the table has it: the trailing blank goes into the request's path.
  return WideToUtf8(GetString(L"BR_SERVER_URL"));
}

std::string GetStatUrl() { return kBuiltInStatUrl; }

bool OpenCmdRequest(ReportClient& client, HINTERNET* connect, HINTERNET* request) {
  return OpenOnUrl(client, GetReportUrl(), connect, request);
}

bool OpenCmd5Request(ReportClient& client, HINTERNET* connect, HINTERNET* request) {
  return OpenOnUrl(client, GetStatUrl(), connect, request);
}
