#include "protocol/cmd5_report.h"

#include <utility>

#include "core/bug_report_info.h"
#include "encoding/text_convert.h"
#include "identity/mid_generator.h"
#include "logging/log.h"
#include "protocol/http_transport.h"
#include "protocol/outbox.h"
#include "protocol/outbox_delivery.h"
#include "protocol/report_client.h"
#include "protocol/report_fields.h"

namespace {

uint32_t RecordUin() {
  return CBugReportInfo::Instance().GetUin();
}

}  // namespace

// The last decimal digit decides: 1234567 is sampled, 1234570 is not, and neither is 0.
bool IsCmd5Sampled(uint32_t uin) { return uin % 10 == 7; }

std::string BuildCmd5Text(int value) {
  Log(BR_LOG_MODULE,
      L"Before CMD5: UserAction1=%ld, UserAction2=%ld, UserAction3=%ld, UserAction4=%ld, "
      L"UserAction5=%ld",
      static_cast<long>(value), -1L, -1L, -1L, -1L);
  CBugReportInfo& info = CBugReportInfo::Instance();
  ReportFields fields;
  fields["Version"] = "3";
  fields["ToolVer"] = "4.0";
  fields["AppName"] = EncodedBytes(WideToUtf8(info.GetAppName()));
  fields["AppVer"] = std::to_string(info.GetAppVersion());
  fields["MID"] = std::to_string(br::CMIDGenerator::Instance().Generate());
  fields["UIN"] = std::to_string(RecordUin());
  fields["Cmd"] = "5";
  if (value != kNoUserAction) fields["UserAction1"] = std::to_string(value);
  std::string text = JoinReportFields(fields);
  Log(BR_LOG_MODULE, L"cmd5#%s", Utf8ToWide(text).c_str());
  return text;
}

int SendCMD5(ReportClient& client, int value) {
  if (!IsCmd5Sampled(RecordUin())) return 1;
  const std::string text = BuildCmd5Text(value);
  Delivery d = DeliverMessage(client, ProgramOutbox(), 5, 1, WholeText(text), value == 1 ? Keep::kYes : Keep::kNo,
                              /*readReply=*/false, nullptr);
  if (!d.opened) {
    Log(BR_LOG_MODULE, L"在发送CMD5的时候选择BR服务器失败");
    return 0;
  }
  Log(BR_LOG_MODULE, d.sent ? L"发送CMD5成功" : L"发送CMD5失败");
  return d.sent ? 1 : 0;
}
