// The report dialog's services as the reporter runs them: the crash context, the
// report client and server configuration, the follow-up actions and the messages.
#include "ui/report_dlg.h"

#include "core/bug_report_info.h"
#include "core/internal_mode.h"
#include "core/process_control.h"
#include "core/report_files.h"
#include "packaging/detail_package.h"
#include "packaging/file_manifest.h"
#include "protocol/cmd4_upload.h"
#include "protocol/cmd5_report.h"
#include "protocol/follow_up.h"
#include "protocol/outbox.h"
#include "protocol/report_client.h"

namespace {

class ProgramServices : public ReportDlgServices {
 public:
  uint32_t Uin() override {
    return CBugReportInfo::Instance().GetUin();
  }
  bool IsNuvoExe() override { return CBugReportInfo::Instance().IsNuvoExe(); }
  std::wstring AppCallName() override { return CBugReportInfo::Instance().GetAppCallName(); }
  std::wstring CrashHash() override { return CBugReportInfo::Instance().GetCrashHash(); }
  bool InternalMode() override { return IsInternalMode(); }
  ReportFileSet Files() override {
    ReportFileSet files;
    files.txtFile = GetTxtFileName();
    files.manifestFile = GetManifestFileName();
    files.miniDumpFile = GetDumpFileName(kDumpTypeMini);
    files.midDumpFile = GetDumpFileName(kDumpTypeMid);
    files.fullDumpFile = GetDumpFileName(kDumpTypeFull);
    files.hostLogCopy = [] { return GetHostLogCopy(); };
    return files;
  }
  bool AckReceived() override {
    return ReportClient::Instance().ackReceived.load(std::memory_order_acquire) != 0;
  }
  ServerConfig ConfigCopy() override { return ServerConfig::Copy(); }
  void EndCrashProcess() override { ::EndCrashProcess(); }
  bool UpdateCrashApp() override { return ::UpdateCrashApp(); }
  bool DownloadAssitTools() override { return ::DownloadAssitTools(); }
  bool OpenUrlWithDefBrowser(const std::wstring& url) override {
    return ::OpenUrlWithDefBrowser(url);
  }
  int SendCMD4(const std::wstring& description, const std::wstring& account,
               bool needDetail) override {
    return ::SendCMD4(ReportClient::Instance(), description, account, needDetail);
  }
  int SendCMD5(int value) override { return ::SendCMD5(ReportClient::Instance(), value); }
  void Consent(bool agreed) override {
    ReportClient::Instance().FirstReport().Consent(ProgramOutbox(), agreed);
  }
};

}  // namespace

ReportDlgServices& DefaultReportDlgServices() {
  // Built on the first call and shared from then on, so the reference outlives any dialog that
  // holds it.
  static ProgramServices services;
  return services;
}
