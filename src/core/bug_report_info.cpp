#include "core/bug_report_info.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "base/path_text.h"
#include "core/remote_read.h"
#include "logging/log.h"

namespace {

// Zero bytes behind every record copy: a string named by an offset, even an odd one
// that starts on the last byte, then ends inside the copy.
constexpr uint32_t kCopyPadding = 4;

// The UTF-16 text at `offset` bytes into `base[0..size)`, up to its first zero
// character or the end of the buffer, whichever comes first. Never reads past `size`
// (a character whose second byte lies beyond it is left out).
std::wstring BoundedText(const uint8_t* base, uint32_t size, uint32_t offset) {
  std::wstring text;
  if (!base || offset >= size) return text;
  const uint32_t chars = (size - offset) / 2;
  // Working on bytes, here and in the memcpy, avoids misaligned wide-character reads when the
  // offset is odd.
  const uint8_t* p = base + offset;
  uint32_t length = 0;
  while (length < chars && (p[length * 2] | p[length * 2 + 1]) != 0) ++length;
  text.resize(length);
  if (length) std::memcpy(&text[0], p, length * 2);
  return text;
}

// Replaces a handle this context owns; the old one is closed unless it is the same.
void ReplaceHandle(HANDLE* slot, HANDLE value) {
  if (*slot && *slot != value) CloseHandle(*slot);
  *slot = value;
}

}  // namespace

// Returns the reason for the log, or null when the handle may be used. The pseudo-handle test has
// to come first: GetProcessId resolves GetCurrentProcess() to the reporter's own id, which could
// pass the later tests when allowOwnProcess is set.
const wchar_t* CrashProcessHandleRefusal(HANDLE process, DWORD processId, bool allowOwnProcess) {
  // GetCurrentProcess() and its kin: values counted down from -1.
  if (reinterpret_cast<uintptr_t>(process) >= static_cast<uintptr_t>(-16)) return L"pseudo-handle";
  // GetProcessId returns 0 on failure, for example when the number is really the handle of an
  // event or a file.
  const DWORD named = GetProcessId(process);
  if (named == 0) return L"not a process handle";
  if (named == GetCurrentProcessId() && !allowOwnProcess) return L"names the reporter itself";
  if (named != processId) return L"names another process than the process id";
  return nullptr;
}

const wchar_t* ExitEventRefusal(HANDLE event) {
  if (reinterpret_cast<uintptr_t>(event) >= static_cast<uintptr_t>(-16)) return L"pseudo-handle";
  using QueryObjectFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const QueryObjectFn query = reinterpret_cast<QueryObjectFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  // ObjectTypeInformation (2): a counted type name, its characters behind it.
  struct TypeInformation {
    USHORT length;
    USHORT maximumLength;
    const wchar_t* buffer;
    ULONG rest[22];
  };
  alignas(8) unsigned char bytes[512] = {};
  ULONG needed = 0;
  if (!query || query(event, 2, bytes, sizeof(bytes) - sizeof(wchar_t), &needed) < 0) {
    return L"not a handle";
  }
  const TypeInformation* type = reinterpret_cast<const TypeInformation*>(bytes);
  const wchar_t* end = reinterpret_cast<const wchar_t*>(bytes + sizeof(bytes));
  const size_t chars = type->length / sizeof(wchar_t);
  if (!type->buffer || type->buffer < reinterpret_cast<const wchar_t*>(bytes) ||
      type->buffer + chars > end || std::wstring(type->buffer, chars) != L"Event") {
    return L"not an event";
  }
  return nullptr;
}

CBugReportInfo& CBugReportInfo::Instance() {
  static CBugReportInfo instance;
  return instance;
}

CBugReportInfo::~CBugReportInfo() { Reset(); }

void CBugReportInfo::Reset() {
  std::free(pBugInfo);
  pBugInfo = nullptr;
  recordBytes_ = 0;
  std::free(pExtInfo);
  pExtInfo = nullptr;
  extBytes_ = 0;
  std::free(pExtendedText_);
  pExtendedText_ = nullptr;
  // A process left suspended would never leave; resumed before its handle goes.
  suspension_.Resume();
  ReplaceHandle(&hCrashProcess, nullptr);
  ReplaceHandle(&hExitEvent, nullptr);
  ReplaceHandle(&hMd5Thread, nullptr);
  strReportText.clear();
  strHash.clear();
  strCrashInfo.clear();
  strSignatureSource.clear();
  strCallStack.clear();
  strCrashModule.clear();
  strCrashOffset.clear();
}

// Takes ownership: the handle is closed when another replaces it or on Reset. Closing it does not
// stop the thread.
void CBugReportInfo::SetMd5Thread(HANDLE thread) { ReplaceHandle(&hMd5Thread, thread); }

bool CBugReportInfo::PaseCmdLine() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) {
    Log(BR_LOG_MODULE, L"CommandLineToArgvW failed, err=%lu", GetLastError());
    return false;
  }
  bool loaded = PaseCmdLine(argc, argv);
  // One LocalFree releases the array and its strings; the loaders only parse numbers out of them
  // and keep no pointer.
  LocalFree(argv);
  return loaded;
}

bool CBugReportInfo::PaseCmdLine(int argc, wchar_t** argv, bool allowOwnProcess) {
  if (argc <= 1 || !argv) {
    Log(BR_LOG_MODULE, L"PaseCmdLine: parameter is null.");
    return false;
  }
  bool loaded = false;
  for (int i = 1; i < argc; ++i) {
    const wchar_t* arg = argv[i] ? argv[i] : L"";
    if (std::wcsncmp(arg, L"/buginfo:", 9) == 0) {
      if (LoadBugInfo(arg + 9, allowOwnProcess)) loaded = true;
    } else if (std::wcsncmp(arg, L"/extinfo:", 9) == 0) {
      LoadExtInfo(arg + 9);
    } else if (std::wcsncmp(arg, L"/waitcrash:", 11) == 0) {
      // The waiting mode's crash event, used before the record is loaded (process_control.h).
    } else {
      Log(BR_LOG_MODULE, L"Invalid parameters: %s", arg);
    }
  }
  return loaded;
}

bool CBugReportInfo::LoadBugInfo(const wchar_t* value, bool allowOwnProcess) {
  void* exitEvent = nullptr;
  void* process = nullptr;
  void* address = nullptr;
  unsigned long processId = 0;
  if (swscanf(value, L"%p:%p:%p:%lu", &exitEvent, &process, &address, &processId) != 4) {
    Log(BR_LOG_MODULE, L"Parse cmd line (bug info) failed, CmdLine=%s", value);
    return false;
  }
  // The host's handle is its, whatever it names: an event gets a duplicate of ours (the
  // one this context closes), anything else is left alone and unused.
  HANDLE ownEvent = nullptr;
  if (exitEvent) {
    const wchar_t* eventRefusal = ExitEventRefusal(static_cast<HANDLE>(exitEvent));
    if (eventRefusal) {
      Log(BR_LOG_MODULE, L"Exit event refused (%s), hEvent=%p", eventRefusal, exitEvent);
    } else if (!DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(exitEvent),
                                GetCurrentProcess(), &ownEvent, EVENT_MODIFY_STATE | SYNCHRONIZE,
                                FALSE, 0)) {
      Log(BR_LOG_MODULE, L"DuplicateHandle of the exit event failed, err=%lu", GetLastError());
      ownEvent = nullptr;
    }
  }
  ReplaceHandle(&hExitEvent, ownEvent);
  bool opened = false;
  if (!process) {
    process = OpenProcess(0x1F0FFF, FALSE, processId);
    opened = process != nullptr;
    if (!process) Log(BR_LOG_MODULE, L"open process handle failed, cmd line=%s", value);
  }
  const wchar_t* refusal = process ? CrashProcessHandleRefusal(process, processId, allowOwnProcess) : nullptr;
  if (refusal) {
    Log(BR_LOG_MODULE, L"Crash process handle refused (%s), hProcess=%p, CmdLine=%s", refusal,
        process, value);
    // A handle we did not open may be any handle of ours (the log file's, say): it is
    // forgotten, never closed.
    if (opened) CloseHandle(process);
    return false;
  }
  ReplaceHandle(&hCrashProcess, static_cast<HANDLE>(process));
  // Frozen before anything is read: its other threads may be rewriting the record, the
  // stacks or the loader list while we copy them.
  if (suspendOnLoad_) suspension_.Suspend(hCrashProcess);

  const uintptr_t remote = reinterpret_cast<uintptr_t>(address);
  uint32_t size = 0;
  if (!br::ReadRemoteExact(hCrashProcess, remote, &size, sizeof(size)) || size >= br::kBugInfoSizeLimit) {
    Log(BR_LOG_MODULE, L"Read process bug info size failed, CmdLine=%s", value);
    return false;
  }
  // A record too small for its fixed part cannot hold the fields we are about to use.
  uint8_t* copy = size < br::kBugInfoFixedSize
                      ? nullptr
                      : static_cast<uint8_t*>(std::calloc(size + kCopyPadding, 1));
  br::BugInfoBlock* record = reinterpret_cast<br::BugInfoBlock*>(copy);
  if (!copy || !br::ReadRemoteExact(hCrashProcess, remote, copy, size) || record->offAppName >= size ||
      record->offAppCallName >= size || record->offRestartPath >= size ||
      record->offRestartCmdLine >= size || record->offExePath >= size) {
    std::free(copy);
    Log(BR_LOG_MODULE, L"Read process bug info string failed, CmdLine=%s", value);
    return false;
  }
  // The host may still be writing; the size we allocated for is the one that counts.
  record->dwSize = size;
  const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
  record->offAppName += base;
  record->offAppCallName += base;
  record->offRestartPath += base;
  record->offRestartCmdLine += base;
  record->offExePath += base;

  size_t chars = 0;
  wchar_t* text = br::ReadExtendedInfoText(hCrashProcess, record->pExtendedInfo, &chars);
  // Out of memory for the copy: the record is still worth reporting, without the text.
  static wchar_t emptyText[1] = {0};
  record->pExtendedInfo =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text ? text : emptyText));

  std::free(pBugInfo);
  std::free(pExtendedText_);
  pBugInfo = record;
  recordBytes_ = size;
  pExtendedText_ = text;
  return true;
}

bool CBugReportInfo::LoadExtInfo(const wchar_t* value) {
  void* address = nullptr;
  if (swscanf(value, L"%p", &address) != 1 || !address || !hCrashProcess) {
    Log(BR_LOG_MODULE, L"Parse cmd line (ext info) failed, hProcess=%p, CmdLine=%s",
        hCrashProcess, value);
    return false;
  }
  const uintptr_t remote = reinterpret_cast<uintptr_t>(address);
  uint32_t size = 0;
  if (!br::ReadRemoteExact(hCrashProcess, remote, &size, sizeof(size)) || size >= br::kExtInfoSizeLimit) {
    Log(BR_LOG_MODULE, L"Read InfoSize failed! hProcess=%p, err=%lu", hCrashProcess,
        GetLastError());
    return false;
  }
  // Room for the fixed fields even when the record is shorter: those read as 0.
  const uint32_t room = (size < br::kExtInfoFixedSize ? br::kExtInfoFixedSize : size) + kCopyPadding;
  uint8_t* copy = static_cast<uint8_t*>(std::calloc(room, 1));
  if (!copy || (size > 0 && !br::ReadRemoteExact(hCrashProcess, remote, copy, size))) {
    Log(BR_LOG_MODULE, L"Read ExtInfo failed! ptr=%p, err=%lu", copy, GetLastError());
    std::free(copy);
    return false;
  }
  br::ExtInfoBlock* record = reinterpret_cast<br::ExtInfoBlock*>(copy);
  // As with the main record, the size from the first read wins over whatever the second read
  // brought.
  if (size >= sizeof(uint32_t)) record->dwSize = size;
  std::free(pExtInfo);
  pExtInfo = record;
  // Holds the size the host gave, not the larger allocation, so GetExt3 can tell that a short
  // record has no text.
  extBytes_ = size;
  Log(BR_LOG_MODULE, L"Ext1=%lu, Ext2=%lu, Ext3=%s", static_cast<unsigned long>(GetExt1()),
      static_cast<unsigned long>(GetExt2()), GetExt3().c_str());
  return true;
}

std::wstring CBugReportInfo::RecordText(uint32_t pointerField) const {
  if (!pBugInfo) return std::wstring();
  const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pBugInfo));
  // Back from address to offset: 0x500040 - 0x500000 gives 0x40. A value below the base wraps to a
  // huge offset, which BoundedText answers with empty text.
  return BoundedText(reinterpret_cast<const uint8_t*>(pBugInfo), recordBytes_ + kCopyPadding,
                     pointerField - base);
}

// The null check in this and the next four getters protects the read of the field itself, which
// happens before RecordText can check.
std::wstring CBugReportInfo::GetAppName() const {
  return pBugInfo ? RecordText(pBugInfo->offAppName) : std::wstring();
}
std::wstring CBugReportInfo::GetAppCallName() const {
  return pBugInfo ? RecordText(pBugInfo->offAppCallName) : std::wstring();
}
std::wstring CBugReportInfo::GetRestartPath() const {
  return pBugInfo ? RecordText(pBugInfo->offRestartPath) : std::wstring();
}
std::wstring CBugReportInfo::GetRestartCmdLine() const {
  return pBugInfo ? RecordText(pBugInfo->offRestartCmdLine) : std::wstring();
}
std::wstring CBugReportInfo::GetExePath() const {
  return pBugInfo ? RecordText(pBugInfo->offExePath) : std::wstring();
}

std::wstring CBugReportInfo::GetExtendedInfo() const {
  if (!pBugInfo || !pBugInfo->pExtendedInfo) return std::wstring();
  // Reads up to the zero character with no size limit, so pExtendedInfo must point to terminated
  // text.
  return reinterpret_cast<const wchar_t*>(static_cast<uintptr_t>(pBugInfo->pExtendedInfo));
}

std::wstring CBugReportInfo::GetLogDllPath() const {
  if (!pBugInfo) return std::wstring();
  const size_t max = sizeof(pBugInfo->szLogDllPath) / sizeof(wchar_t);
  // A path that fills the array has no terminator; wcsnlen then stops at the array's end.
  return std::wstring(pBugInfo->szLogDllPath, wcsnlen(pBugInfo->szLogDllPath, max));
}

uint32_t CBugReportInfo::GetAppVersion() const {
  if (!pBugInfo) return 0;
  // Version 2.5 build 1234 gives (2 * 100 + 5) * 10000 + 1234 = 2051234. A minor of 100 or more,
  // or a build of 10000 or more, carries into the part above it.
  return (static_cast<uint32_t>(pBugInfo->wVerMajor) * 100u + pBugInfo->wVerMinor) * 10000u +
         pBugInfo->dwVerBuild;
}

std::wstring CBugReportInfo::GetAppVersionText() const {
  if (!pBugInfo) return std::wstring();
  wchar_t text[48];
  // The same version reads "2.05.1234". The widths are minimums, so larger numbers print in full.
  swprintf(text, 48, L"%d.%02d.%04lu", static_cast<int>(pBugInfo->wVerMajor),
           static_cast<int>(pBugInfo->wVerMinor), static_cast<unsigned long>(pBugInfo->dwVerBuild));
  return text;
}

uint32_t CBugReportInfo::GetExt1() const { return pExtInfo ? pExtInfo->Ext1 : 0; }
uint32_t CBugReportInfo::GetExt2() const { return pExtInfo ? pExtInfo->Ext2 : 0; }

std::wstring CBugReportInfo::GetExt3() const {
  if (!pExtInfo) return std::wstring();
  // The text follows the fixed fields directly; a record that ends with them or earlier gives
  // empty text.
  return BoundedText(reinterpret_cast<const uint8_t*>(pExtInfo), extBytes_, br::kExtInfoFixedSize);
}

// The comparison is exact and case-sensitive: "nuvo.exe" does not match. Without a record the
// title is empty and the answer is false.
bool CBugReportInfo::IsNuvoExe() const { return FileTitleOf(GetExePath()) == L"Nuvo"; }

std::string CBugReportInfo::GetCrashModuleName() const {
  std::wstring cmdLine = GetRestartCmdLine();
  if (!cmdLine.empty()) {
    for (wchar_t& c : cmdLine) c = static_cast<wchar_t>(std::towlower(c));
    // The whole command line must match, ignoring case; an added argument or folder falls through
    // to strCrashModule. Text here also proves that pBugInfo is set, so the run id can be read.
    if (cmdLine == L"orvexapp.exe") {
      char text[16];
      std::snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(pBugInfo->dwLogRunId));
      return text;
    }
  }
  return strCrashModule;
}
