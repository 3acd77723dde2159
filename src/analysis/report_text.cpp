/*
 * Turns one crash record into the readable report and its signature. WriteReportText gathers each
 * piece as a string in a table (system, exception, call stack, modules, registers), and
 * FillTemplate puts them into the fixed template. The signature hash is added after that, and
 * text, hash and token go into the crash object before the text goes to disk. The call stack and
 * signature source are read back from that object, where WalkCrash puts them, so the walk has to
 * run first for the report to carry them. The helpers share no state; registry and version queries
 * feed the system lines, reads of the crashed process the context block.
 */
#include "analysis/report_text.h"

#include <wtsapi32.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "analysis/crash_signature.h"
#include "analysis/module_list.h"
#include "analysis/target_process.h"
#include "core/report_files.h"
#include "core/bug_report_info.h"
#include "base/scoped_handle.h"
#include "logging/log.h"
#include "encoding/text_convert.h"

namespace br {
namespace {

constexpr DWORD kNameChars = 100;  // registry names are read into buffers this size

// Wide formatting of numbers and short system texts into a bounded buffer.
std::wstring WFormat(const wchar_t* format, ...) {
  wchar_t buffer[260];
  va_list args;
  va_start(args, format);
  // When the text reaches 259 characters, _vsnwprintf leaves it without a terminator, so the last
  // slot is set by hand below. Longer text is cut, not refused.
  _vsnwprintf(buffer, 259, format, args);
  va_end(args);
  buffer[259] = L'\0';
  return buffer;
}

// A REG_SZ value that fits `kNameChars` characters with its terminator; else empty.
std::wstring ReadRegistryName(const wchar_t* keyPath, const wchar_t* valueName) {
  ScopedRegKey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, key.receive()) != ERROR_SUCCESS) {
    return std::wstring();
  }
  wchar_t buffer[kNameChars] = {};
  DWORD type = 0;
  // In and out: the call is told the buffer's size in bytes (200) and gives back the value's. A
  // longer value makes the query fail, so it comes back empty instead of cut.
  DWORD bytes = sizeof(buffer);
  if (::RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                         &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::wstring();
  }
  // The registry does not promise that a REG_SZ ends in a NUL, so one must be found among the
  // characters delivered: 12 bytes give 6 characters, one of which has to be the terminator.
  const size_t chars = bytes / sizeof(wchar_t);
  if (chars == 0 || std::wmemchr(buffer, L'\0', chars) == nullptr) return std::wstring();
  return buffer;
}

// `size` picks which of the two structures the system is asked to fill. The larger one begins with
// the fields of the smaller, so the cast holds for both, and the memset leaves the extra fields
// zero when the smaller is asked for.
bool QueryVersion(OSVERSIONINFOEXW* version, DWORD size) {
  std::memset(version, 0, sizeof(*version));
  version->dwOSVersionInfoSize = size;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(version)) != FALSE;
#pragma GCC diagnostic pop
}

// Null for a code outside the table; GetExceptionText then prints the number instead.
const wchar_t* ExceptionName(DWORD code) {
  switch (code) {
    case 0x80000001: return L"EXCEPTION_GUARD_PAGE";
    case 0x80000002: return L"EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0x80000003: return L"EXCEPTION_BREAKPOINT";
    case 0x80000004: return L"EXCEPTION_SINGLE_STEP";
    case 0xC0000005: return L"EXCEPTION_ACCESS_VIOLATION";
    case 0xC0000006: return L"EXCEPTION_IN_PAGE_ERRO";
    case 0xC0000008: return L"EXCEPTION_INVALID_HANDLE";
    case 0xC000001D: return L"EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000025: return L"EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC0000026: return L"EXCEPTION_INVALID_DISPOSITION";
    case 0xC000008C: return L"EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008D: return L"EXCEPTION_FLT_DENORMAL_OPERAND";
    case 0xC000008E: return L"EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case 0xC000008F: return L"EXCEPTION_FLT_INEXACT_RESULT";
    case 0xC0000090: return L"EXCEPTION_FLT_INVALID_OPERATION";
    case 0xC0000091: return L"EXCEPTION_FLT_OVERFLOW";
    case 0xC0000092: return L"EXCEPTION_FLT_STACK_CHECK";
    case 0xC0000093: return L"EXCEPTION_FLT_UNDERFLOW";
    case 0xC0000094: return L"EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000095: return L"EXCEPTION_INT_OVERFLOW";
    case 0xC0000096: return L"EXCEPTION_PRIV_INSTRUCTION";
    case 0xC00000FD: return L"EXCEPTION_STACK_OVERFLOW";
    default: return nullptr;
  }
}

// Reads `count` little-endian words; false unless every byte was read.
bool ReadDwords(const ReadMemoryFunc& readMemory, HANDLE process, uint32_t address,
                uint32_t* values, size_t count) {
  SIZE_T got = 0;
  const size_t size = count * sizeof(uint32_t);
  return ReadTargetMemory(readMemory, process, address, values, size, &got) && got == size;
}

}  // namespace

// The pieces differ in their line ends: module lines bring their own, so no break follows
// $MODULES$, while the exception text has none and gets its break here. The closing blank line
// leaves the signature a line of its own.
const wchar_t kReportTemplate[] =
    L"$OSINFO$\r\n$APPCALLNAME$ $VERINFO$  $HASH$\r\n"
    L"----------------------------------------\r\n"
    L"Type: $Exception$\r\n\r\nCallStack:\r\n$CALLSTACK$\r\n$CONTEXT$\r\nModules:\r\n$MODULES$"
    L"----------------------------------------\r\n\r\n";

// Values are copied to the output and never scanned again, so a '$' inside a path or the extended
// information stays as it is. With X = "1", "a$X$b$$" gives "a1b$", and an unclosed "a$X" gives
// "a".
std::wstring FillTemplate(const std::wstring& templateText, const ValueTable& values) {
  std::wstring out;
  std::wstring key;
  bool inKey = false;
  for (wchar_t c : templateText) {
    if (!inKey) {
      if (c == L'$') {
        inKey = true;
      } else {
        out += c;
      }
    } else if (c != L'$') {
      key += c;
    } else {
      if (key.empty()) {
        out += L'$';
      } else {
        auto it = values.find(key);
        if (it != values.end()) out += it->second;
      }
      key.clear();
      inKey = false;
    }
  }
  return out;
}

std::wstring FillTemplate(const ValueTable& values) { return FillTemplate(kReportTemplate, values); }

std::wstring OsNameFromVersion(DWORD platformId, DWORD major, DWORD minor,
                               const wchar_t* csdVersion) {
  // The second character is read only when the first is not the terminator, so null, empty and
  // one-character texts all give NUL here. For 4.0 on platform 1, " B" (second character 0x42)
  // adds " OSR2".
  const wchar_t second = (csdVersion && csdVersion[0]) ? csdVersion[1] : L'\0';
  switch (platformId) {
    case 0:
      return L"Microsoft Win32s";
    case 1:
      if (major == 4 && minor == 0) {
        std::wstring name = L"Microsoft Windows 95";
        if (second == 0x42 || second == 0x43) name += L" OSR2";
        return name;
      }
      if (major == 4 && minor == 10) {
        std::wstring name = L"Microsoft Windows 98";
        if (second == 0x41) name += L" SE";
        return name;
      }
      if (major == 4 && minor == 90) return L"Microsoft Windows Me";
      return L"Microsoft Windows Me later";
    case 2:
      if (major <= 4) return L"Microsoft Windows NT";
      if (major == 5) {
        if (minor == 0) return L"Microsoft Windows 2000";
        if (minor == 1) return L"Microsoft Windows XP";
        if (minor == 2) return L"Microsoft Windows Server 2003";
        return L"Microsoft Windows Vista Later";
      }
      if (major == 6) {
        if (minor == 0) return L"Microsoft Windows Vista";
        if (minor == 1) return L"Microsoft Windows Longhorn Server";
      }
      // Reached by every version above 6.1: both 6.2 and 10.0 get this name. GetOSName comes to
      // this table only when the registry gave no product name.
      return L"Microsoft Windows Vista Later";
    default:
      return std::wstring();
  }
}

// The service-pack text is printed only above major version 4: 5, 1, 2600 with "Service Pack 3"
// gives " Service Pack 3 [Build 5.1.2600]". The mask matters on Windows 9x, where the high word of
// the build number repeats the version: 0x040A08AE prints as 2222.
std::wstring FormatOsBuild(DWORD major, DWORD minor, DWORD build, const wchar_t* csdVersion) {
  if (major > 4) {
    return WFormat(L" %s [Build %d.%d.%d]", csdVersion ? csdVersion : L"", major, minor,
                   build & 0xFFFF);
  }
  return WFormat(L" [Build %d.%d.%d]", major, minor, build & 0xFFFF);
}

std::wstring GetOSName() {
  std::wstring name =
      ReadRegistryName(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
  if (!name.empty()) return name;
  OSVERSIONINFOEXW version;
  // The smaller structure is enough, since platform, version and service-pack text all lie in it.
  if (!QueryVersion(&version, sizeof(OSVERSIONINFOW))) return std::wstring();
  version.szCSDVersion[ARRAYSIZE(version.szCSDVersion) - 1] = L'\0';
  return OsNameFromVersion(version.dwPlatformId, version.dwMajorVersion, version.dwMinorVersion,
                           version.szCSDVersion);
}

std::wstring GetCpuName() {
  return ReadRegistryName(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                          L"ProcessorNameString");
}

std::wstring GetOSInfo() {
  std::wstring info = GetOSName();
  OSVERSIONINFOEXW version;
  // A system that refuses the larger structure is asked again with the smaller one, which holds
  // every field used here.
  if (QueryVersion(&version, sizeof(OSVERSIONINFOEXW)) ||
      QueryVersion(&version, sizeof(OSVERSIONINFOW))) {
    version.szCSDVersion[ARRAYSIZE(version.szCSDVersion) - 1] = L'\0';
    info += FormatOsBuild(version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber,
                          version.szCSDVersion);
  } else {
    // With both queries refused the text ends after the name, without build or CPU line.
    return info;
  }
  info += L"\r\nCPU: ";
  info += GetCpuName();
  return info;
}

std::wstring GetExceptionText(const EXCEPTION_RECORD* record) {
  if (record == nullptr) return std::wstring();
  const DWORD code = record->ExceptionCode;
  std::wstring text;
  if (const wchar_t* name = ExceptionName(code)) {
    text = name;
  } else {
    text = WFormat(L"%08X", code);
  }
  text += L"\r\n";
  // Both parameters are read below, so the record must carry at least two. Any other exception, or
  // a shorter record, goes straight to the address line.
  if (code == 0xC0000005 && record->NumberParameters > 1) {
    text += WFormat(record->ExceptionInformation[0] ? L"Error: Write address 0x%08X\r\n"
                                                    : L"Error: Read address 0x%08X\r\n",
                    static_cast<unsigned>(record->ExceptionInformation[1]));
  }
  // The address belongs to the crashed process; it is printed, never followed.
  text += WFormat(L"Address: %08X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(record->ExceptionAddress)));
  return text;
}

// The blank after the last value stays: {1, 0xAB} gives "00000001 000000AB ". A count of 0 gives
// an empty string.
std::wstring FormatDwords(const uint32_t* values, size_t count) {
  std::wstring text;
  for (size_t i = 0; i < count; ++i) text += WFormat(L"%08X ", values[i]);
  return text;
}

std::wstring GetContextText(const BugInfoBlock& info, HANDLE process,
                            const std::wstring& extendedInfo, const ReadMemoryFunc& readMemory) {
  const CONTEXT& c = info.ContextRecord;
  std::wstring text = WFormat(
      L"Regs:\r\nEAX=%08X, EBX=%08X, ECX=%08X, EDX=%08X\r\n"
      L"ESI=%08X, EDI=%08X, EBP=%08X, ESP=%08X, EIP=%08X\r\n",
      c.Eax, c.Ebx, c.Ecx, c.Edx, c.Esi, c.Edi, c.Ebp, c.Esp, c.Eip);
  text += L"\r\n";

  uint32_t code[8];
  text += L"DWORDs at CS:EIP:\r\n";
  // All 32 bytes or nothing: after a jump to a wild address, or with EIP just before an unreadable
  // page, the note is printed and the unfilled array is never formatted.
  text += ReadDwords(readMemory, process, c.Eip, code, 8) ? FormatDwords(code, 8)
                                                          : std::wstring(L"(failed to read)");
  text += L"\r\n";

  text += WFormat(L"pid=%08X init_tid=%08X crashtid=%08X", info.dwProcessId, info.dwInitThreadId,
                  info.dwCrashThreadId);
  text += L"\r\n";

  // 17 words cover TEB offsets 0x00 to 0x40. Counted from 0, words 1 and 2 are the stack base and
  // limit, word 6 the self pointer (0x18) and word 9 the thread id (0x24), the fields the stack
  // walk relies on.
  uint32_t teb[17];
  std::wstring tebText;
  if (ReadDwords(readMemory, process, info.pTeb, teb, 17)) tebText = FormatDwords(teb, 17);
  if (tebText.empty()) tebText = L"(failed to read)";
  text += L"DWORDs at teb:\r\n";
  text += tebText;
  text += L"\r\n";

  if (!extendedInfo.empty()) {
    text += L"Extended Info:\r\n";
    text += extendedInfo;
    text += L"\r\n";
  }
  return text;
}

// The four outputs are written only on success; after false they hold what the caller put there.
bool GetOSVersionNumbers(DWORD* platformId, DWORD* major, DWORD* minor, DWORD* build) {
  OSVERSIONINFOEXW version;
  if (!QueryVersion(&version, sizeof(OSVERSIONINFOW))) {
    Log(BR_LOG_MODULE, L"GetVersionEx fail. err[%lu]", ::GetLastError());
    return false;
  }
  *platformId = version.dwPlatformId;
  *major = version.dwMajorVersion;
  *minor = version.dwMinorVersion;
  *build = version.dwBuildNumber & 0xFFFF;
  return true;
}

// On failure `buffer` is left untouched, not emptied, so the caller must check the result before
// using it.
bool GetSessionUserName(wchar_t* buffer) {
  LPWSTR name = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSUserName,
                                     &name, &bytes) ||
      name == nullptr) {
    Log(BR_LOG_MODULE, L"WTSQuerySessionInformation fail. err[%lu]", ::GetLastError());
    return false;
  }
  // The returned length is not trusted for the copy: the text ends at its NUL.
  size_t length = 0;
  while (length < kSessionUserNameChars - 1 && name[length] != L'\0') ++length;
  // `length` is at most 259, so the terminator still falls inside the 260 characters. The system
  // allocated `name`, which is released only after this copy.
  std::wmemcpy(buffer, name, length);
  buffer[length] = L'\0';
  ::WTSFreeMemory(name);
  return true;
}

}  // namespace br

// Makes a target for this one call. WriteReportText takes its target from outside, so a caller can
// give the walk and the report the same one.
bool CBugReportInfo::CreateBugInfoTxt() {
  br::TargetProcess target(CrashProcess());
  return br::WriteReportText(*this, target);
}

// Without a crash record it returns before anything is stored or written.
bool br::WriteReportText(CBugReportInfo& crash, TargetProcess& target) {
  const br::BugInfoBlock* info = crash.BugInfo();
  if (info == nullptr) {
    Log(BR_LOG_MODULE, L"CreateBugInfoTxt: no crash record");
    return false;
  }
  // The call-stack text is ASCII apart from module names, which the walker wrote
  // in UTF-8; reading it as UTF-8 keeps those names intact.
  const std::wstring callStack = Utf8ToWide(crash.GetCallStackText());

  // Keys must match the template's spelling exactly, case included ("Exception"): a placeholder
  // whose key is missing here disappears from the report without an error.
  br::ValueTable values;
  values[L"OSINFO"] = br::GetOSInfo();
  values[L"APPNAME"] = crash.GetAppName();
  values[L"APPCALLNAME"] = crash.GetAppCallName();
  values[L"VERINFO"] = crash.GetAppVersionText();
  values[L"HASH"] = br::GetModuleHashStr(crash.GetExePath());
  values[L"Exception"] = br::GetExceptionText(&info->ExceptionRecord);
  values[L"CALLSTACK"] = callStack;
  values[L"MODULES"] = br::FormatModuleList(target.Modules());
  values[L"CONTEXT"] = br::GetContextText(*info, target.process(), crash.GetExtendedInfo(), target.reader());
  std::wstring report = br::FillTemplate(values);

  // Built from version, EIP, exception code and the walk's signature source, not from the report
  // text. Process ids, register values other than EIP and the time therefore do not enter the hash
  // directly.
  const std::string signature =
      br::BuildCrashSignature(crash.GetAppVersion(), info->ContextRecord.Eip,
                              info->ExceptionRecord.ExceptionCode, crash.GetSignatureSource());
  const br::Md5Digest digest = br::CrashDigest(signature);
  const std::wstring hash = br::DigestToHex(digest);
  report += L"Crash Signature: ";
  report += hash;
  // Stored before the file is written, so text, hash and token remain in `crash` even when the
  // write fails and the result is false.
  crash.SetBugText(report);
  crash.SetCrashHash(hash);
  Log(BR_LOG_MODULE, L"Hash=%s", hash.c_str());
  crash.SetCrashInfo(br::MakeCrashInfoToken(digest, static_cast<uint32_t>(std::time(nullptr)),
                                      info->bStampBit != 0));

  return CreateTxtFile(GetTxtFileName(), report);
}
