// Program entry of the reporter: prepares the process, loads the crash and runs the
// report. Exit code 2 when no crash record could be loaded, else 0.
#include <windows.h>
#include <shellapi.h>
#include <commctrl.h>
#include <ole2.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "core/base_dir.h"
#include "core/bug_report_info.h"
#include "core/process_control.h"
#include "app/report_driver.h"
#include "logging/log.h"
#include "packaging/host_routine.h"

namespace {

// GDI+ flat API: the C++ wrapper headers drag in a lot for two calls.
struct GdiplusStartupInputFlat {
  UINT32 GdiplusVersion;
  void* DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};
extern "C" int WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInputFlat* input,
                                     void* output);
extern "C" void WINAPI GdiplusShutdown(ULONG_PTR token);

// The reporter reads a dying process through system code that trusts what it reads;
// should that ever bring the reporter down, the lines so far still reach the log.
LONG WINAPI ReporterCrashFilter(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
  Log(BR_LOG_MODULE, L"BugReport crashed: code %08X at %p",
      record ? static_cast<unsigned>(record->ExceptionCode) : 0u,
      record ? record->ExceptionAddress : nullptr);
  br::FlushLog();
  // Left suspended, the host would wait for ever instead of for its own time limit.
  CBugReportInfo::Instance().ResumeCrashProcess();
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Started by ourselves to run the host's log-collection routine: nothing else.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc == 4 && wcscmp(argv[1], L"/hostroutine") == 0) {
    const int code = HostRoutineChildMain(argv[2], argv[3]);
    LocalFree(argv);
    return code;
  }
  // Started by the host at start-up to deliver what earlier crashes left in the outbox.
  if (argv && argc == 2 && wcscmp(argv[1], L"/sendpending") == 0) {
    LocalFree(argv);
    std::wstring dir = GetBaseDir();
    if (!dir.empty()) SetCurrentDirectoryW(dir.c_str());
    const int code = SendPendingReports();
    br::FlushLog();
    return code;
  }
  // Started by the host before any crash: nothing is set up until one comes.
  const HostCrashWait wait = argv ? WaitForHostCrash(argc, argv) : HostCrashWait::kNotWaiting;
  if (argv) LocalFree(argv);
  if (wait == HostCrashWait::kHostEnded) return 0;
  if (wait == HostCrashWait::kRefused) {
    br::FlushLog();
    return 2;
  }
  SetUnhandledExceptionFilter(ReporterCrashFilter);
  std::srand(GetTickCount());

  // Relative paths (translations, "bugreport.ini") are relative to the exe's folder.
  std::wstring baseDir = GetBaseDir();
  if (!baseDir.empty() && !SetCurrentDirectoryW(baseDir.c_str()))
    Log(BR_LOG_MODULE, L"SetCurrentDirectory failed, dir=%s, err=%lu", baseDir.c_str(),
        GetLastError());

  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  HRESULT ole = OleInitialize(nullptr);

  ULONG_PTR gdiplusToken = 0;
  GdiplusStartupInputFlat gdiplusInput = {1, nullptr, FALSE, FALSE};
  if (GdiplusStartup(&gdiplusToken, &gdiplusInput, nullptr) != 0) {
    gdiplusToken = 0;
    Log(BR_LOG_MODULE, L"GdiPlus init failed");
  }

  int exitCode = 2;
  if (CBugReportInfo::Instance().Initialize()) {
    RunReport();
    exitCode = 0;
  }

  if (gdiplusToken) GdiplusShutdown(gdiplusToken);
  if (SUCCEEDED(ole)) OleUninitialize();
  br::FlushLog();
  return exitCode;
}
