#include "app/report_driver.h"

#include "analysis/crash_artefacts.h"
#include "core/report_files.h"
#include "core/bug_report_info.h"
#include "core/crash_record.h"
#include "core/event_log.h"
#include "core/persistent_state.h"
#include "core/process_control.h"
#include "base/scoped_handle.h"
#include "logging/log.h"
#include "i18n/string_table.h"
#include "i18n/text_template.h"
#include "ui/message_dlg.h"

namespace {

void ReleaseCrashedProcess(CBugReportInfo& info) {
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
  if (thread && WaitForSingleObject(thread.get(), 0) == WAIT_OBJECT_0) thread.reset();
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
  if (!PaseCmdLine()) return false;
  const std::wstring appName = GetAppName();
  AddEventLog(appName);
  ReadInterModSwitch(appName);
  SetRecordLcid(BugInfo()->dwLcid);
  SetPlainReportFileNames((BugInfo()->dwFlags & br::kBugFlagPlainNames) != 0);
  CreateCrashArtefacts();
  return true;
}

bool RunReport() {
  CBugReportInfo& info = CBugReportInfo::Instance();
  const br::BugInfoBlock* record = info.BugInfo();
  const DWORD flags = record ? record->dwFlags : 0;
  const bool silent = (flags & br::kBugFlagSilent) != 0;

  // The full dump is finished (or given up on) before the crashed process goes.
  br::ScopedKernelHandle lateFullDump;
  if (NeedFullDump(info.GetCrashHash(), info.GetAppName())) {
    lateFullDump = silent ? WriteFullDumpSilently(kSilentFullDumpWaitMs)
                          : ShowFullDumpProgress(info.GetAppCallName());
  }
  ReleaseCrashedProcess(info);

  const bool restartWanted = (flags & br::kBugFlagNoRestart) == 0;
  if (silent && restartWanted) RestartCrashProcess();
  JoinLateFullDump(lateFullDump, kFullDumpExitWaitMs);
  return true;
}
