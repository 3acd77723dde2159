#include "protocol/cmd4_upload.h"

#include <windows.h>

#include <utility>

#include "base/path_text.h"
#include "core/bug_report_info.h"
#include "core/report_files.h"
#include "encoding/payload_codec.h"
#include "encoding/text_convert.h"
#include "logging/log.h"
#include "packaging/detail_package.h"
#include "protocol/http_transport.h"
#include "protocol/log_head.h"
#include "protocol/report_client.h"
#include "protocol/report_fields.h"
#include "protocol/server_config.h"

namespace {

constexpr size_t kDescriptionBytes = 512;
constexpr size_t kAccountBytes = 50;

std::wstring FullDumpFile() {
  std::wstring path = GetDumpFileName(kDumpTypeFull);
  if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return L"";
  return path;
}

std::string DefaultDetailPackage(DWORD dumpKind) {
  ServerConfig config = ServerConfig::Copy();
  return GetDetail2(dumpKind, (config.sectionMask & kSectionLC) != 0, config.logFilters);
}

}  // namespace

std::string BuildCmd4Text(const std::wstring& description, const std::wstring& account,
                          bool needDetail) {
  return BuildCmd4Text(description, account, needDetail, DefaultDetailPackage);
}

std::string BuildCmd4Text(const std::wstring& description, const std::wstring& account,
                          bool needDetail, const DetailPackageSource& package) {
  Log(BR_LOG_MODULE, L"Before CMD4: desc=%s, account=%s", description.c_str(), account.c_str());
  ReportFields fields = CommonReportFields(4);
  std::wstring fullDump = FullDumpFile();
  std::wstring userText = fullDump.empty() ? L"" : L"[" + FileTitleOf(fullDump) + L"]";
  userText += description;
  if (!userText.empty()) fields["UserDescription"] = EncodedText(userText, kDescriptionBytes);
  if (!account.empty()) fields["Account"] = EncodedText(account, kAccountBytes);
  if (needDetail) {
    std::string report = WideToUtf8(CBugReportInfo::Instance().GetBugText());
    fields["detail1"] = UrlEncodeBase64(report.data(), report.size());
    std::string detail = package(kDumpTypeMid);
    if (detail.size() > kMaxMidDumpPackageBytes) detail = package(kDumpTypeMini);
    if (!detail.empty()) fields["detail2"] = UrlEncodeBase64(detail.data(), detail.size());
  }
  std::string text = JoinReportFields(fields);
  Log(BR_LOG_MODULE, L"cmd4=%s", Utf8LogHead(text).c_str());
  return text;
}

int SendCMD4(ReportClient& client, const std::wstring& description, const std::wstring& account,
             bool needDetail) {
  ServerConfig config = ServerConfig::Copy();
  if (config.nRet != 0 && config.nRet != 1) {
    Log(BR_LOG_MODULE, L"CMD3出错，无需发送CMD4");
    return 1;
  }
  const std::wstring uinText = std::to_wstring(CBugReportInfo::Instance().GetUin());
  const bool accountOfRecord =
      account.empty() ||
      CompareStringOrdinal(account.c_str(), -1, uinText.c_str(), -1, TRUE) == CSTR_EQUAL;
  if (description.empty() && accountOfRecord && !needDetail && FullDumpFile().empty()) {
    Log(BR_LOG_MODULE, L"无有价值信息，无需发送CMD4");
    return 1;
  }
  std::string body = MakeRequestBody(1, BuildCmd4Text(description, account, needDetail));
  HINTERNET rawConnect = nullptr, rawRequest = nullptr;
  if (!OpenCmdRequest(client, &rawConnect, &rawRequest)) {
    Log(BR_LOG_MODULE, L"在发送CMD4的时候选择BR服务器失败");
    return 0;
  }
  ReportExchange exchange(rawConnect, rawRequest);
  BOOL sent = exchange.Send(std::move(body));
  Log(BR_LOG_MODULE, sent ? L"发送CMD4成功" : L"发送CMD4失败");
  return sent;
}
