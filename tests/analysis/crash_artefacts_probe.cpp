// Stands in for the reporter behind testhost.exe (--reporter): loads the crash record
// from its command line, writes the crash artefacts and reports what it saw as
// "key=value" lines to the file named by the BR_PROBE_OUT variable, then releases
// the host. BR_PROBE_SHIFT_BASE=1 lowers the record's replacement stack base by 0x100
// first, so the dump shows whether the replaced bounds were in force;
// BR_PROBE_NO_BOUNDS=1 clears it (a host that names no bounds); BR_PROBE_FULL=1 also
// writes the full dump; BR_PROBE_LATE_FULL=1 writes it the silent way but gives up
// waiting at once, then joins it as the run does at its end. BR_PROBE_OTHER_TEB=1
// names the TEB of another of the host's threads as the record's pTeb (the host runs
// with --race, so there is one).
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <string>

#include "analysis/crash_artefacts.h"
#include "core/report_files.h"
#include "core/bug_report_info.h"
#include "core/crash_record.h"
#include "core/remote_read.h"
#include "app/report_driver.h"
#include "encoding/text_convert.h"

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t buffer[1024] = {};
  DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
  return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

void Line(std::string* out, const char* key, unsigned long value) {
  char text[64];
  snprintf(text, sizeof(text), "%s=%lx\n", key, value);
  *out += text;
}

void Line(std::string* out, const char* key, const std::wstring& value) {
  *out += key;
  *out += "=";
  *out += WideToUtf8(value);
  *out += "\n";
}

// The TEB of a thread of process `pid` other than `tid`, or 0.
uint32_t OtherThreadTeb(DWORD pid, DWORD tid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  uint32_t teb = 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more && !teb; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != pid || entry.th32ThreadID == tid) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (!thread) continue;
    struct {
      LONG status;
      void* teb;
      void* ids[2];
      ULONG_PTR mask;
      LONG priority;
      LONG basePriority;
    } basic = {};
    if (NtQueryInformationThread(thread, static_cast<THREADINFOCLASS>(0), &basic, sizeof(basic), nullptr) >= 0) {
      teb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(basic.teb));
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return teb;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  CBugReportInfo& info = CBugReportInfo::Instance();
  if (!info.PaseCmdLine(argc, argv)) return 2;
  // The probe may change its own copy of the record; the crashed process is untouched.
  auto* record = const_cast<br::BugInfoBlock*>(info.BugInfo());
  HANDLE process = info.CrashProcess();
  if (Env(L"BR_PROBE_OTHER_TEB") == L"1") record->pTeb = OtherThreadTeb(record->dwProcessId, record->dwCrashThreadId);
  const DWORD baseBefore = br::ReadRemoteDword(process, record->pTeb, 4).value;
  const DWORD limitBefore = br::ReadRemoteDword(process, record->pTeb, 8).value;
  if (Env(L"BR_PROBE_SHIFT_BASE") == L"1" && record->dwStackBase) record->dwStackBase -= 0x100;
  if (Env(L"BR_PROBE_NO_BOUNDS") == L"1") record->dwStackBase = 0;
  SetPlainReportFileNames((record->dwFlags & br::kBugFlagPlainNames) != 0);

  info.CreateCrashArtefacts();
  bool full = Env(L"BR_PROBE_FULL") == L"1" && info.WriteDump(kDumpTypeFull);
  bool lateJoined = false;
  if (Env(L"BR_PROBE_LATE_FULL") == L"1") {
    br::ScopedKernelHandle late = WriteFullDumpSilently(0);
    full = late.valid();  // still running after the (zero) wait: the late path is taken
    // As in the run: the host is released (and gone) before the end joins the dump.
    SetEvent(info.ExitEvent());
    WaitForSingleObject(process, 10000);
    JoinLateFullDump(late, kFullDumpExitWaitMs);
    lateJoined = late.valid() && WaitForSingleObject(late.get(), 0) == WAIT_OBJECT_0;
  }
  CrashArtefactTimings timings = GetLastCrashArtefactTimings();

  std::string out;
  Line(&out, "pid", record->dwProcessId);
  Line(&out, "tid", record->dwCrashThreadId);
  Line(&out, "code", record->ExceptionRecord.ExceptionCode);
  Line(&out, "address",
       static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(record->ExceptionRecord.ExceptionAddress)));
  Line(&out, "recordbase", record->dwStackBase);
  Line(&out, "recordlimit", record->dwStackLimit);
  Line(&out, "basebefore", baseBefore);
  Line(&out, "limitbefore", limitBefore);
  Line(&out, "baseafter", br::ReadRemoteDword(process, record->pTeb, 4).value);
  Line(&out, "limitafter", br::ReadRemoteDword(process, record->pTeb, 8).value);
  Line(&out, "patched", timings.tebPatched ? 1 : 0);
  Line(&out, "teb", record->pTeb);
  Line(&out, "loader_walks", static_cast<unsigned long>(timings.loaderWalks));
  Line(&out, "full", full ? 1 : 0);
  Line(&out, "late_joined", lateJoined ? 1 : 0);
  Line(&out, "mini", GetDumpFileName(kDumpTypeMini));
  Line(&out, "mid", GetDumpFileName(kDumpTypeMid));
  Line(&out, "fullname", GetDumpFileName(kDumpTypeFull));
  Line(&out, "txt", GetTxtFileName());
  char text[160];
  snprintf(text, sizeof(text), "timing=%.1f %.1f %.1f %.1f\n", timings.firstDumpMs,
           timings.walkMs, timings.textMs, timings.midDumpMs);
  out += text;
  // Written under another name and moved into place, so a reader never sees half of it.
  std::wstring outPath = Env(L"BR_PROBE_OUT");
  std::wstring partPath = outPath + L".part";
  FILE* file = _wfopen(partPath.c_str(), L"wb");
  if (file) {
    fwrite(out.data(), 1, out.size(), file);
    fclose(file);
    MoveFileExW(partPath.c_str(), outPath.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  SetEvent(info.ExitEvent());
  return 0;
}
