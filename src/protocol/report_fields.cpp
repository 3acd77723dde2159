#include "protocol/report_fields.h"

#include <windows.h>

#include <cstdint>

#include "analysis/report_text.h"
#include "core/bug_report_info.h"
#include "core/internal_mode.h"
#include "encoding/payload_codec.h"
#include "encoding/text_convert.h"
#include "identity/mid_generator.h"

namespace {

std::string Number(unsigned long value) { return std::to_string(value); }

}  // namespace

std::string JoinReportFields(const ReportFields& fields) {
  std::string text;
  // The map iterates in key order whatever the insertion order: Cmd=3 inserted before AppName=a
  // still gives "AppName=a&Cmd=3".
  for (const auto& field : fields) {
    if (!text.empty()) text += '&';
    text += field.first;
    text += '=';
    text += field.second;
  }
  return text;
}

ReportFields CommonReportFields(int cmd) {
  CBugReportInfo& info = CBugReportInfo::Instance();
  const br::BugInfoBlock* record = info.BugInfo();
  ReportFields fields;
  fields["Version"] = "3";
  fields["ToolVer"] = "4.0";
  fields["AppName"] = EncodedBytes(WideToUtf8(info.GetAppName()));
  fields["AppVer"] = Number(info.GetAppVersion());
  fields["ErrAdd"] = Number(record ? static_cast<unsigned long>(reinterpret_cast<uintptr_t>(
                                         record->ExceptionRecord.ExceptionAddress))
                                   : 0);
  fields["ModuleName"] = EncodedBytes(info.GetCrashModuleName());
  fields["ModBaseAddr"] = info.GetCrashModuleOffset();
  DWORD platform = 0, major = 0, minor = 0, build = 0;
  br::GetOSVersionNumbers(&platform, &major, &minor, &build);
  fields["OSID"] = Number(platform);
  fields["OSMajVer"] = Number(major);
  fields["OSMinVer"] = Number(minor);
  fields["OSBuildNo"] = Number(build);
  fields["MID"] = Number(br::CMIDGenerator::Instance().Generate());
  fields["UIN"] = Number(info.GetUin());
  fields["CrashInfo"] = info.GetCrashInfo();
  fields["Cmd"] = std::to_string(cmd);
  fields["UserAction"] = "0";
  fields["LCID"] = Number(record ? record->dwLcid : 0);
  if (IsInternalMode()) {
    wchar_t user[br::kSessionUserNameChars] = {};
    if (br::GetSessionUserName(user)) fields["HostName"] = EncodedBytes(WideToUtf8(user));
  }
  return fields;
}

std::string MakeRequestBody(unsigned long key, const std::string& text) {
  // The key number stays outside the encrypted part, readable before Data is decrypted.
  return "Key=" + std::to_string(key) + "&Data=" + EncryptPayload(text);
}

std::string EncodedText(const std::wstring& text, size_t maxBytes) {
  return EncodedBytes(WideToUtf8(text, maxBytes));
}

std::string EncodedBytes(const std::string& bytes) {
  return UrlEncodeBase64(bytes.data(), bytes.size());
}
