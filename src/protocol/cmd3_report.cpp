#include "protocol/cmd3_report.h"

#include <climits>
#include <cstdlib>
#include <utility>

#include "core/bug_report_info.h"
#include "core/persistent_state.h"
#include "encoding/key_value.h"
#include "encoding/payload_codec.h"
#include "encoding/text_convert.h"
#include "identity/netbar_detect.h"
#include "logging/log.h"
#include "protocol/http_transport.h"
#include "protocol/outbox.h"
#include "protocol/outbox_delivery.h"
#include "protocol/report_client.h"
#include "protocol/report_fields.h"
#include "protocol/server_config.h"

namespace {

constexpr size_t kContactBytes = 500;
constexpr size_t kExt3Bytes = 512;

// atoi without its undefined overflow: the value saturates at the int range.
int DecimalInt(const std::string& text) {
  long value = std::strtol(text.c_str(), nullptr, 10);
  // Where long is as narrow as int, as on Windows, strtol has already clamped the value; these
  // tests matter only for a wider long. Text without leading digits gives 0.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

std::string BuildCmd3Text() {
  CBugReportInfo& info = CBugReportInfo::Instance();
  ReportFields fields = CommonReportFields(3);
  std::wstring netBar = br::IsNetBar();
  if (!netBar.empty()) fields["Contact"] = EncodedText(netBar, kContactBytes);
  const br::ExtInfoBlock* ext = info.ExtInfo();
  // Without an extension block both numbers are still sent, as "0", while an empty Ext3 is left
  // out altogether.
  fields["Ext1"] = std::to_string(ext ? info.GetExt1() : 0);
  fields["Ext2"] = std::to_string(ext ? info.GetExt2() : 0);
  std::wstring ext3 = info.GetExt3();
  if (!ext3.empty()) fields["Ext3"] = EncodedText(ext3, kExt3Bytes);
  std::string text = JoinReportFields(fields);
  Log(BR_LOG_MODULE, L"cmd3=%s", Utf8ToWide(text).c_str());
  return text;
}

bool ReadAck(const std::string& reply, int* nRet, std::string* document) {
  std::string keyText, data;
  if (!ParseKeyValueA("key", "data", &keyText, &data, reply)) {
    Log(BR_LOG_MODULE, L"解析CMD3 ACK的key&data失败");
    return false;
  }
  int key = DecimalInt(keyText);
  if (key != 1) {
    Log(BR_LOG_MODULE, L"未知的CMD3 ACK key (%lu)", static_cast<unsigned long>(key));
    return false;
  }
  std::string inner = DecryptPayload(data);
  if (inner.empty()) {
    Log(BR_LOG_MODULE, L"解密服务器数据失败");
    return false;
  }
  std::string retText, configText;
  if (!ParseKeyValueA("nRet", "Config", &retText, &configText, inner)) {
    Log(BR_LOG_MODULE, L"解析nRet&config失败");
    return false;
  }
  *nRet = DecimalInt(retText);
  *document = UrlDecodeBase64(configText.data(), configText.size());
  return true;
}

bool IsAcknowledgement(const std::string& reply) {
  int nRet = 0;
  std::string document;
  return ReadAck(reply, &nRet, &document);
}

bool ParseAck(const std::string& reply) {
  int nRet = 0;
  std::string document;
  if (!ReadAck(reply, &nRet, &document)) return false;
  // Parsed into a copy and published whole, so a reader never sees half a record.
  ServerConfig config = ServerConfig::Copy();
  config.sectionMask = 0;
  config.nRet = nRet;
  bool parsed = ParseConfigInfo(config, document.c_str());
  ServerConfig::Publish(config);
  if (!parsed) {
    Log(BR_LOG_MODULE, L"解析config失败");
    return false;
  }
  return true;
}

bool SetFDumpFlag() {
  CBugReportInfo& info = CBugReportInfo::Instance();
  DWORD value = 0;
  if (ServerConfig::Copy().NeedFullDumpFlag(info, &value)) {
    return SetFullDumpRequest(value, info.GetCrashHash(), info.GetAppName());
  }
  Log(BR_LOG_MODULE, L"SetFDumpFlag - No need to set FDump flag!");
  return false;
}

bool ReportClient::SendCMD3(uint32_t key) {
  Log(BR_LOG_MODULE, L"SendCMD3: KEY=%lu", static_cast<unsigned long>(key));
  const std::string text = BuildCmd3Text();
  ackReceived.store(0, std::memory_order_release);
  // A reply that is no acknowledgement keeps the message for a later run; it is
  // applied (as far as it parses) in any case, as the configuration it may carry is
  // all this run will get.
  bool parsedAck = false;
  Outbox& outbox = ProgramOutbox();
  Delivery d = DeliverMessage(*this, outbox, 3, key, WholeText(text),
                              firstReport_.HoldUntilConsent() ? Keep::kHeld : Keep::kYes,
                              /*readReply=*/true,
                              [&parsedAck](const std::string& reply) {
                                parsedAck = !reply.empty() && ParseAck(reply);
                                return parsedAck;
                              },
                              DeliveryHooks{
                                  [this, &outbox](const std::wstring& path) { firstReport_.Written(outbox, path); },
                                  [this, &outbox](Delivery& answer) { firstReport_.Answered(outbox, answer); }});
  firstReport_.Settle(d);
  SendFollowUp(*this, outbox, d.followUpPath);
  if (!d.opened) {
    Log(BR_LOG_MODULE, L"在发送CMD3的时候选择BR服务器失败");
    return false;
  }
  if (!d.sent) {
    Log(BR_LOG_MODULE, L"发送CMD3失败");
    return false;
  }
  Log(BR_LOG_MODULE, L"发送CMD3成功");
  if (!d.reply.empty()) {
    SetFDumpFlag();
    ackReceived.store(1, std::memory_order_release);
  }
  return ackReceived.load(std::memory_order_acquire) != 0;
}

namespace {

// The value of `name` in a key=value text joined by "&" (empty when absent).
std::string FieldOf(const std::string& text, const std::string& name) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, name.size() + 1, name + "=") == 0)
      return text.substr(at + name.size() + 1, end - at - name.size() - 1);
    at = end + 1;
  }
  return std::string();
}

}  // namespace

bool ApplyLaterAck(const std::string& body, const std::string& reply) {
  int nRet = 0;
  std::string document;
  if (!ReadAck(reply, &nRet, &document)) return false;
  ServerConfig config;
  config.sectionMask = 0;
  config.nRet = nRet;
  ParseConfigInfo(config, document.c_str());
  const std::string text = DecryptPayload(FieldOf(body, "Data"));
  const std::string crashInfo = FieldOf(text, "CrashInfo");
  const std::string digest = UrlDecodeBase64(crashInfo.data(), crashInfo.size());
  const std::string appName = FieldOf(text, "AppName");
  if (digest.size() < 16 || appName.empty()) {
    Log(BR_LOG_MODULE, L"later answer: the first report's body names no crash");
    return false;
  }
  const uint32_t uin = static_cast<uint32_t>(std::strtoul(FieldOf(text, "UIN").c_str(), nullptr, 10));
  DWORD value = 0;
  if (!config.NeedFullDumpFlag(uin, &value)) return false;
  const std::wstring app = Utf8ToWide(UrlDecodeBase64(appName.data(), appName.size()).c_str());
  const std::wstring hash = BytesToHex(reinterpret_cast<const unsigned char*>(digest.data()));
  Log(BR_LOG_MODULE, L"later answer: full-dump request %lu for %s (%s)", value, app.c_str(), hash.c_str());
  return SetFullDumpRequest(value, hash, app);
}
