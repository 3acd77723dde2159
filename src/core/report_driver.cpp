#include "core/report_driver.h"

#include "analysis/crash_artefacts.h"
#include "analysis/report_files.h"
#include "core/bug_report_info.h"
#include "core/crash_record.h"
#include "core/event_log.h"
#include "core/persistent_state.h"
#include "core/process_control.h"
#include "core/scoped_handle.h"
#include "logging/log.h"
#include "ui/string_table.h"

namespace {

// Silent mode: the full dump runs on its own thread with a time limit, no window.
// A dump that takes longer goes on in the background; its thread is handed back so
// the run can join it, briefly, before the process exits.
br::ScopedKernelHandle WriteRequestedFullDumpSilently() {
  br::ScopedKernelHandle thread(StartFullDumpThread(nullptr));
  if (!thread) return thread;
  if (WaitForSingleObject(thread.get(), kSilentFullDumpWaitMs) == WAIT_OBJECT_0) {
    return br::ScopedKernelHandle();
  }
  Log(BR_LOG_MODULE, L"full dump still running after %lu ms, not waiting any longer",
      static_cast<unsigned long>(kSilentFullDumpWaitMs));
  return thread;
}

// Exit frees the crash context that a late full-dump thread still reads.
void JoinLateFullDump(const br::ScopedKernelHandle& thread) {
  if (!thread) return;
  if (WaitForSingleObject(thread.get(), kFullDumpExitWaitMs) != WAIT_OBJECT_0) {
    Log(BR_LOG_MODULE, L"full dump thread still running at exit after %lu ms more",
        static_cast<unsigned long>(kFullDumpExitWaitMs));
  }
}

void ReleaseCrashedProcess(CBugReportInfo& info) {
  Log(BR_LOG_MODULE, L"通知崩溃进程退出");
  ReleaseCrashProcess(info.ExitEvent(), info.CrashProcess(), kCrashProcessExitWaitMs);
  EndCrashProcess(info.CrashProcess());
}

}  // namespace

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
  if (NeedFullDump(info.GetCrashHash(), info.GetAppName()) && silent) {
    lateFullDump = WriteRequestedFullDumpSilently();
  }
  ReleaseCrashedProcess(info);

  const bool restartWanted = (flags & br::kBugFlagNoRestart) == 0;
  if (silent && restartWanted) RestartCrashProcess();
  JoinLateFullDump(lateFullDump);
  return true;
}
