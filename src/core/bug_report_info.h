// The process-wide crash context: the crash record copied out of the crashed process,
// the handles the host passed, and the texts later stages derive from the crash.
//
// Built empty on first use; PaseCmdLine() fills the record part once at start-up on the
// main thread. The derived texts are written by the analysis stages on the main thread
// before any other thread reads them. Every accessor returns a copy.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/crash_record.h"
#include "core/process_control.h"

// Why a crash-process handle from the command line cannot be the crashed process
// named by `processId`: a pseudo-handle, no process handle, the reporter itself, or
// another process. Null when it is acceptable.
const wchar_t* CrashProcessHandleRefusal(HANDLE process, DWORD processId,
                                         bool allowOwnProcess = false);

// Why an exit-event handle from the command line cannot be used: it is a pseudo-handle
// or names no event (a file, a thread, nothing). Null when it is an event.
const wchar_t* ExitEventRefusal(HANDLE event);

class CBugReportInfo {
 public:
  static CBugReportInfo& Instance();

  // Parses "/buginfo:" and "/extinfo:" from this process's command line and copies the
  // records. True when a BugInfoBlock was loaded; the extension record does not count.
  bool PaseCmdLine();
  // Same, over an explicit argument list (argv[0] is the program); for tests.
  // `allowOwnProcess` lets a test load a record that lies in its own memory, which a
  // real run refuses.
  bool PaseCmdLine(int argc, wchar_t** argv, bool allowOwnProcess = false);

  // From now on a crash process handle that is accepted gets its process suspended at
  // once, before the record is copied, until ResumeCrashProcess (or Reset). The run
  // asks for it; tests that load records of processes that must go on running do not.
  void SuspendOnLoad() { suspendOnLoad_ = true; }
  // Lets the crashed process run again (once); nothing when it is not suspended.
  void ResumeCrashProcess() { suspension_.Resume(); }
  bool CrashProcessSuspended() const { return suspension_.suspended(); }

  // Start-up of a report run: loads the record and writes the crash artefacts.
  // False when the record could not be loaded (the program then exits with code 2).
  bool Initialize();

  // Loaded record, or null before a successful PaseCmdLine. Its five offset fields
  // are not usable as offsets any more; use the accessors below for the strings.
  const br::BugInfoBlock* BugInfo() const { return pBugInfo; }
  const br::ExtInfoBlock* ExtInfo() const { return pExtInfo; }
  HANDLE CrashProcess() const { return hCrashProcess; }
  // The reporter's own duplicate of the host's exit event (null when the command line
  // named none or no event): the host's handle value itself is never closed.
  HANDLE ExitEvent() const { return hExitEvent; }

  std::wstring GetAppName() const;
  std::wstring GetAppCallName() const;
  std::wstring GetRestartPath() const;
  std::wstring GetRestartCmdLine() const;
  std::wstring GetExePath() const;
  std::wstring GetExtendedInfo() const;
  std::wstring GetLogDllPath() const;
  uint32_t GetUin() const { return pBugInfo ? pBugInfo->dwUin : 0; }  // 0: none passed
  uint32_t GetAppVersion() const;          // major*1000000 + minor*10000 + build
  std::wstring GetAppVersionText() const;  // "%d.%02d.%04lu"
  uint32_t GetExt1() const;
  uint32_t GetExt2() const;
  std::wstring GetExt3() const;
  bool IsNuvoExe() const;

  std::wstring GetBugText() const { return strReportText; }
  std::wstring GetCrashHash() const { return strHash; }
  std::string GetCrashInfo() const { return strCrashInfo; }
  std::string GetSignatureSource() const { return strSignatureSource; }
  std::string GetCallStackText() const { return strCallStack; }
  std::string GetCrashModuleName() const;
  std::string GetCrashModuleOffset() const { return strCrashOffset; }

  void SetBugText(const std::wstring& text) { strReportText = text; }
  void SetCrashHash(const std::wstring& hash) { strHash = hash; }
  void SetCrashInfo(const std::string& token) { strCrashInfo = token; }
  void SetSignatureSource(const std::string& source) { strSignatureSource = source; }
  void SetCallStackText(const std::string& text) { strCallStack = text; }
  void SetCrashModule(const std::string& name, const std::string& offset) {
    strCrashModule = name;
    strCrashOffset = offset;
  }
  // Takes ownership of the manifest thread's handle.
  void SetMd5Thread(HANDLE thread);
  HANDLE Md5Thread() const { return hMd5Thread; }

  // Crash analysis and artefacts, each defined in the unit of its stage.
  // Walks the crashed thread: fills the call-stack text, signature elements, crash
  // module name and offset (analysis/stack_walk.cpp).
  void StackWalk(bool miniDumpWritten);
  // Builds the report text with its signature, stores it, writes the .txt file; the
  // result is the file write's (analysis/report_text.cpp).
  bool CreateBugInfoTxt();
  // The MODULES part of the report text (analysis/module_list.cpp).
  std::wstring GetModuleList() const;
  // First dump, stack walk, report text, middle dump (analysis/crash_artefacts.cpp); the
  // driver starts the manifest thread right after it, as packaging sits above analysis.
  bool CreateCrashArtefacts();
  bool WriteDump(DWORD type);

  CBugReportInfo(const CBugReportInfo&) = delete;
  CBugReportInfo& operator=(const CBugReportInfo&) = delete;

  // Drops everything loaded so far (tests load several records in one process).
  void Reset();

 private:
  CBugReportInfo() = default;
  ~CBugReportInfo();

  // One "/buginfo:" or "/extinfo:" value (the text after the prefix).
  bool LoadBugInfo(const wchar_t* value, bool allowOwnProcess);
  bool LoadExtInfo(const wchar_t* value);
  // The record string a converted offset field points to, bounded by the copy.
  std::wstring RecordText(uint32_t pointerField) const;

  br::BugInfoBlock* pBugInfo = nullptr;
  br::ExtInfoBlock* pExtInfo = nullptr;
  HANDLE hCrashProcess = nullptr;
  HANDLE hExitEvent = nullptr;
  std::wstring strReportText;
  std::wstring strHash;
  std::string strCrashInfo;
  std::string strSignatureSource;
  std::string strCallStack;
  std::string strCrashModule;
  std::string strCrashOffset;
  HANDLE hMd5Thread = nullptr;
  bool suspendOnLoad_ = false;
  ProcessSuspension suspension_;
  // Private detail owned by the implementation (extended-info copy and its size).
  wchar_t* pExtendedText_ = nullptr;
  uint32_t recordBytes_ = 0;  // dwSize of the loaded record
  uint32_t extBytes_ = 0;     // dwSize of the loaded extension record
};
