#include "app/report_driver.h"

#include <process.h>

#include "analysis/crash_artefacts.h"
#include "base/scoped_handle.h"
#include "core/bug_report_info.h"
#include "core/crash_record.h"
#include "core/event_log.h"
#include "core/persistent_state.h"
#include "core/process_control.h"
#include "core/report_files.h"
#include "i18n/string_table.h"
#include "i18n/text_template.h"
#include "logging/log.h"
#include "packaging/file_manifest.h"
#include "protocol/cmd4_upload.h"
#include "protocol/outbox.h"
#include "protocol/outbox_delivery.h"
#include "protocol/report_client.h"
#include "protocol/server_config.h"
#include "ui/message_dlg.h"
#include "ui/report_dlg.h"

namespace {

// The payload key number the first report is sent with; static, as the thread reads it.
const uint32_t kFirstReportKey = 1;
constexpr DWORD kFirstReportJoinMs = 2000;
constexpr int kAckPolls = 20;
constexpr DWORD kAckPollMs = 500;

// The first report on a thread of its own; an empty handle when it did not start or
// has ended already.
br::ScopedKernelHandle StartFirstReport() {
  Log(BR_LOG_MODULE, L"开始异步发送CMD3信息...");
  ReportClient::Instance();
  br::ScopedKernelHandle thread(reinterpret_cast<HANDLE>(_beginthreadex(
      nullptr, 0, SendCmd3ThreadProc, const_cast<uint32_t*>(&kFirstReportKey), 0, nullptr)));
  if (!thread) {
    Log(BR_LOG_MODULE, L"创建异步发送CMD3信息的线程失败");
    ReportClient::Instance().FirstReport().Abandon();
  } else if (WaitForSingleObject(thread.get(), 0) != WAIT_TIMEOUT) {
    Log(BR_LOG_MODULE, L"创建异步发送CMD3信息的线程失败");
    thread.reset();
  }
  return thread;
}

// Waits for the acknowledgement, at most kAckPolls times kAckPollMs. A first report
// that has ended without one can no longer bring it, so that ends the wait as well.
void WaitForAck(const br::ScopedKernelHandle& firstReport) {
  ReportClient& client = ReportClient::Instance();
  for (int i = 0; i < kAckPolls; ++i) {
    if (client.ackReceived.load(std::memory_order_acquire)) return;
    if (!firstReport || WaitForSingleObject(firstReport.get(), 0) == WAIT_OBJECT_0) {
      if (!client.ackReceived.load(std::memory_order_acquire))
        Log(BR_LOG_MODULE, L"first report ended without acknowledgement");
      return;
    }
    Sleep(kAckPollMs);
  }
}

// Silent mode after the crashed process was released: details when the server asked
// for them, and the server's full-dump request for the next crash.
void CompleteSilently(const br::ScopedKernelHandle& firstReport) {
  WaitForAck(firstReport);
  ServerConfig config = ServerConfig::Copy();
  if (config.nRet == 0) {
    Log(BR_LOG_MODULE, L"no ui, but need detail");
    SendCMD4(ReportClient::Instance(), L"", L"", true);
  } else if (config.nRet == -1) {
    // No answer: the upload is kept beside the first report for the answer to come.
    SendCMD4(ReportClient::Instance(), L"", L"", true);
  }
  CBugReportInfo& info = CBugReportInfo::Instance();
  DWORD value = 0;
  if (config.NeedFullDumpFlag(info, &value)) {
    SetFullDumpRequest(value, info.GetCrashHash(), info.GetAppName());
  } else {
    Log(BR_LOG_MODULE, L"No need to set registry FULLDUMP flag.");
  }
}

unsigned __stdcall PendingDeliveryProc(void*) {
  DeliverPending(ReportClient::Instance(), ProgramOutbox(), kPendingBudgetMs);
  return 0;
}

// The messages earlier runs could not deliver, beside this crash's own; an empty
// handle when the thread did not start (they then wait for the next chance).
br::ScopedKernelHandle StartPendingDelivery() {
  ReportClient::Instance();
  br::ScopedKernelHandle thread(
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, PendingDeliveryProc, nullptr, 0, nullptr)));
  if (!thread) Log(BR_LOG_MODULE, L"cannot start the delivery of waiting messages, error %lu", GetLastError());
  return thread;
}

void ReleaseCrashedProcess(CBugReportInfo& info) {
  // Running again before it is told to leave: a suspended process cannot.
  info.ResumeCrashProcess();
  Log(BR_LOG_MODULE, L"通知崩溃进程退出");
  ReleaseCrashProcess(info.ExitEvent(), info.CrashProcess(), kCrashProcessExitWaitMs);
  EndCrashProcess(info.CrashProcess());
}

}  // namespace

br::ScopedKernelHandle WriteFullDumpSilently(DWORD waitMs) {
  br::ScopedKernelHandle thread(StartFullDumpThread(nullptr));
  if (!thread) return thread;
  if (WaitForSingleObject(thread.get(), waitMs) == WAIT_OBJECT_0) return br::ScopedKernelHandle();
  Log(BR_LOG_MODULE, L"full dump still running after %lu ms, not waiting any longer",
      static_cast<unsigned long>(waitMs));
  return thread;
}

br::ScopedKernelHandle ShowFullDumpProgress(const std::wstring& appCallName) {
  CTextTemplate progress;
  progress.SetVariable(L"AppCallName", appCallName.c_str());
  CMessageDlg dialog(progress.Expand(GetString(L"BR_DMPING") + L"\r\n").c_str());
  dialog.DoModal();
  br::ScopedKernelHandle thread = dialog.TakeWorkThread();
  // The user may close the window early, but the host must not go before the dump is
  // complete: released, it exits and the dump writer copies what is left of it.
  if (thread && WaitForSingleObject(thread.get(), 0) == WAIT_TIMEOUT) {
    Log(BR_LOG_MODULE, L"progress window closed, waiting for the full dump");
    if (WaitForSingleObject(thread.get(), kFullDumpTimeLimitMs) == WAIT_TIMEOUT) {
      Log(BR_LOG_MODULE, L"full dump still running after %lu ms, not waiting any longer",
          static_cast<unsigned long>(kFullDumpTimeLimitMs));
      return thread;
    }
  }
  thread.reset();
  return thread;
}

void JoinLateFullDump(const br::ScopedKernelHandle& thread, DWORD waitMs) {
  if (!thread) return;
  if (WaitForSingleObject(thread.get(), waitMs) != WAIT_OBJECT_0) {
    Log(BR_LOG_MODULE, L"full dump thread still running at exit after %lu ms more",
        static_cast<unsigned long>(waitMs));
  }
}

bool CBugReportInfo::Initialize() {
  // Without a record there is nothing to report; the entry then exits with code 2.
  // The crashed process stands still from the moment its handle is accepted until it
  // is released, so the record, the dumps and the walk describe one moment.
  SuspendOnLoad();
  if (!PaseCmdLine()) {
    ResumeCrashProcess();
    return false;
  }
  const std::wstring appName = GetAppName();
  AddEventLog(appName);
  ReadInterModSwitch(appName);
  SetRecordLcid(BugInfo()->dwLcid);
  SetPlainReportFileNames((BugInfo()->dwFlags & br::kBugFlagPlainNames) != 0);
  CreateCrashArtefacts();
  // The manifest is written while the report goes on; the detail package joins it.
  SetMd5Thread(StartManifestThread(appName));
  return true;
}

bool RunReport() {
  CBugReportInfo& info = CBugReportInfo::Instance();
  const br::BugInfoBlock* record = info.BugInfo();
  const DWORD flags = record ? record->dwFlags : 0;
  const bool silent = (flags & br::kBugFlagSilent) != 0;
  // With the dialog, the first report may wait in the outbox only once the user agrees.
  ReportClient::Instance().FirstReport().Begin(/*holdUntilConsent=*/!silent);
  br::ScopedKernelHandle firstReport = StartFirstReport();
  br::ScopedKernelHandle pending = StartPendingDelivery();

  // The full dump is finished (or given up on) before the crashed process goes.
  br::ScopedKernelHandle lateFullDump;
  if (NeedFullDump(info.GetCrashHash(), info.GetAppName())) {
    lateFullDump = silent ? WriteFullDumpSilently(kSilentFullDumpWaitMs)
                          : ShowFullDumpProgress(info.GetAppCallName());
  }
  ReleaseCrashedProcess(info);
  if (firstReport) WaitForSingleObject(firstReport.get(), kFirstReportJoinMs);

  const bool restartWanted = (flags & br::kBugFlagNoRestart) == 0;
  if (silent) {
    CompleteSilently(firstReport);
    if (restartWanted) RestartCrashProcess();
  } else {
    // The user's restart choice starts as the record's wish and is read at OK.
    CReportDlg dialog(restartWanted ? TRUE : FALSE);
    if (dialog.DoModal() == IDOK && dialog.bRestart) RestartCrashProcess();
  }
  JoinLateFullDump(lateFullDump, kFullDumpExitWaitMs);
  if (pending && WaitForSingleObject(pending.get(), kPendingJoinMs) != WAIT_OBJECT_0)
    Log(BR_LOG_MODULE, L"waiting messages still being sent at exit; the rest waits for the next run");
  return true;
}

int SendPendingReports() {
  Log(BR_LOG_MODULE, L"/sendpending: sending what waits in %s", ProgramOutbox().Dir().c_str());
  int delivered = DeliverPending(ReportClient::Instance(), ProgramOutbox(), kSendPendingBudgetMs);
  Log(BR_LOG_MODULE, L"/sendpending: %d message(s) delivered", delivered);
  return 0;
}
