#include "protocol/cmd4_upload.h"

#include <windows.h>

#include <utility>

#include "base/path_text.h"
#include "core/bug_report_info.h"
#include "core/report_files.h"
#include "encoding/payload_codec.h"
#include "encoding/payload_stream.h"
#include "encoding/text_convert.h"
#include "logging/log.h"
#include "packaging/detail_package.h"
#include "protocol/http_transport.h"
#include "protocol/log_head.h"
#include "protocol/outbox.h"
#include "protocol/outbox_delivery.h"
#include "protocol/report_client.h"
#include "protocol/report_fields.h"
#include "protocol/server_config.h"

namespace {

constexpr size_t kDescriptionBytes = 512;
constexpr size_t kAccountBytes = 50;
// Package bytes encoded per piece on the way to the outbox.
constexpr size_t kPackagePieceBytes = 48 * 1024;
// How long the upload waits for the first report's file to reach the outbox (a small
// file, written as the first report's thread starts).
constexpr DWORD kFirstReportWrittenWaitMs = 30000;

// Empty unless the file exists at the moment of the call. SendCMD4 uses it to decide whether to
// send, BuildCmd4Text to name the dump.
std::wstring FullDumpFile() {
  std::wstring path = GetDumpFileName(kDumpTypeFull);
  if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return L"";
  return path;
}

std::string DefaultDetailPackage(DWORD dumpKind) {
  ServerConfig config = ServerConfig::Copy();
  return GetDetail2(dumpKind, (config.sectionMask & kSectionLC) != 0, config.logFilters);
}

// The text in pieces: the package is encoded on its way, never copied whole.
PlainSource Cmd4Source(const Cmd4Text& text) {
  return [&text](const PlainSink& put) {
    if (!put(text.head.data(), text.head.size())) return false;
    if (text.package.empty()) return true;
    static const char kDetail2[] = "&detail2=";
    if (!put(kDetail2, sizeof(kDetail2) - 1)) return false;
    return ForEachUrlBase64Piece(text.package.data(), text.package.size(), kPackagePieceBytes,
                                 [&put](const std::string& piece) { return put(piece.data(), piece.size()); });
  };
}

}  // namespace

std::string BuildCmd4Text(const std::wstring& description, const std::wstring& account,
                          bool needDetail) {
  return BuildCmd4Text(description, account, needDetail, DefaultDetailPackage);
}

Cmd4Text BuildCmd4Parts(const std::wstring& description, const std::wstring& account,
                        bool needDetail, const DetailPackageSource& package) {
  Log(BR_LOG_MODULE, L"Before CMD4: desc=%s, account=%s", description.c_str(), account.c_str());
  ReportFields fields = CommonReportFields(4);
  std::wstring fullDump = FullDumpFile();
  std::wstring userText = fullDump.empty() ? L"" : L"[" + FileTitleOf(fullDump) + L"]";
  userText += description;
  if (!userText.empty()) fields["UserDescription"] = EncodedText(userText, kDescriptionBytes);
  if (!account.empty()) fields["Account"] = EncodedText(account, kAccountBytes);
  Cmd4Text text;
  if (needDetail) {
    std::string report = WideToUtf8(CBugReportInfo::Instance().GetBugText());
    fields["detail1"] = UrlEncodeBase64(report.data(), report.size());
    text.package = package(kDumpTypeMid);
    if (text.package.size() > kMaxMidDumpPackageBytes) {
      text.package.clear();
      text.package.shrink_to_fit();
      text.package = package(kDumpTypeMini);
    }
  }
  text.head = JoinReportFields(fields);
  Log(BR_LOG_MODULE, L"cmd4=%s", Utf8LogHead(text.head).c_str());
  return text;
}

std::string BuildCmd4Text(const std::wstring& description, const std::wstring& account,
                          bool needDetail, const DetailPackageSource& package) {
  const Cmd4Text parts = BuildCmd4Parts(description, account, needDetail, package);
  return JoinedText(Cmd4Source(parts));
}

int SendCMD4(ReportClient& client, const std::wstring& description, const std::wstring& account,
             bool needDetail) {
  // Decided under the first report's lock: its answer cannot arrive, nor its file be
  // settled, between the look at the answer and the upload kept beside it.
  bool answered = true;
  client.FirstReport().WithUnanswered(kFirstReportWrittenWaitMs, [&](const std::wstring& firstReport) {
    const ServerConfig config = ServerConfig::Copy();
    if (config.nRet == 0 || config.nRet == 1) return;
    answered = false;
    Log(BR_LOG_MODULE, L"CMD3出错，无需发送CMD4");
    // No answer yet, but the first report waits for a later chance: the upload, details
    // included, waits beside it for the answer that will decide.
    if (config.nRet == -1 && !firstReport.empty()) {
      const Cmd4Text text = BuildCmd4Parts(description, account, true, DefaultDetailPackage);
      KeepFollowUp(ProgramOutbox(), firstReport, Cmd4Source(text));
    }
  });
  if (!answered) return 1;
  const std::wstring uinText = std::to_wstring(CBugReportInfo::Instance().GetUin());
  const bool accountOfRecord =
      account.empty() ||
      CompareStringOrdinal(account.c_str(), -1, uinText.c_str(), -1, TRUE) == CSTR_EQUAL;
  if (description.empty() && accountOfRecord && !needDetail && FullDumpFile().empty()) {
    Log(BR_LOG_MODULE, L"无有价值信息，无需发送CMD4");
    return 1;
  }
  const Cmd4Text text = BuildCmd4Parts(description, account, needDetail, DefaultDetailPackage);
  Delivery d = DeliverMessage(client, ProgramOutbox(), 4, 1, Cmd4Source(text), Keep::kYes,
                              /*readReply=*/false, nullptr);
  if (!d.opened) {
    Log(BR_LOG_MODULE, L"在发送CMD4的时候选择BR服务器失败");
    return 0;
  }
  Log(BR_LOG_MODULE, d.sent ? L"发送CMD4成功" : L"发送CMD4失败");
  return d.sent ? 1 : 0;
}
