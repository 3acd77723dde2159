#include "analysis/module_list.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "analysis/disk_file.h"
#include "analysis/target_process.h"
#include "core/bug_report_info.h"
#include "base/scoped_handle.h"
#include "logging/log.h"

namespace br {
namespace {

uint32_t DwordAt(const uint8_t* bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes + offset, sizeof(v));
  return v;
}

// Names come from the crashed process's loader entries: only disk files are opened.
ScopedFileHandle OpenForQuery(const wchar_t* path) { return OpenDiskFile(path); }

std::wstring FileVersionText(const wchar_t* path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return std::wstring();
  std::vector<uint8_t> data(size);
  if (!::GetFileVersionInfoW(path, 0, size, data.data())) return std::wstring();
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
      fixed == nullptr || fixedSize < sizeof(VS_FIXEDFILEINFO)) {
    return std::wstring();
  }
  wchar_t text[64];
  _snwprintf(text, 63, L"%d.%d.%d.%d", HIWORD(fixed->dwFileVersionMS),
             LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
             LOWORD(fixed->dwFileVersionLS));
  text[63] = L'\0';
  return text;
}

// The image's link time stamp; false when the headers cannot be read. The header
// signatures are deliberately not checked.
bool ReadLinkStamp(HANDLE file, uint32_t* stamp) {
  uint8_t dosHeader[64];
  DWORD got = 0;
  if (!::ReadFile(file, dosHeader, sizeof(dosHeader), &got, nullptr) || got != sizeof(dosHeader)) {
    return false;
  }
  LARGE_INTEGER offset;
  offset.QuadPart = DwordAt(dosHeader, 60);
  if (!::SetFilePointerEx(file, offset, nullptr, FILE_BEGIN)) return false;
  uint8_t ntHeaders[248];
  if (!::ReadFile(file, ntHeaders, sizeof(ntHeaders), &got, nullptr) || got != sizeof(ntHeaders)) {
    return false;
  }
  *stamp = DwordAt(ntHeaders, 8);
  return true;
}

}  // namespace

std::wstring FormatLinkStamp(uint32_t secondsSince1970) {
  // The stamp is unsigned: values from 0x80000000 are years 2038 to 2106, which a
  // 64-bit file time holds; anything the system refuses to convert is left out.
  constexpr uint64_t kEpochAsFileTime = 116444736000000000ull;
  const uint64_t ticks = kEpochAsFileTime + static_cast<uint64_t>(secondsSince1970) * 10000000ull;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME st;
  if (!::FileTimeToSystemTime(&ft, &st)) return std::wstring();
  wchar_t text[64];
  _snwprintf(text, 63, L",%04d-%02d-%02d %02d:%02d:%02d GMT", st.wYear, st.wMonth, st.wDay,
             st.wHour, st.wMinute, st.wSecond);
  text[63] = L'\0';
  return text;
}

std::wstring GetFileVersionAndStamp(const wchar_t* path) {
  ScopedFileHandle file = OpenForQuery(path);
  if (!file) return std::wstring();
  std::wstring text = FileVersionText(path);
  uint32_t stamp = 0;
  if (ReadLinkStamp(file.get(), &stamp)) text += FormatLinkStamp(stamp);
  return text;
}

uint64_t GetFileSize64(const wchar_t* path) {
  ScopedFileHandle file = OpenForQuery(path);
  if (!file) return 0;
  DWORD high = 0;
  const DWORD low = ::GetFileSize(file.get(), &high);
  if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return 0;
  return (static_cast<uint64_t>(high) << 32) | low;
}

std::wstring FormatModuleList(const LoaderList& modules) {
  std::wstring list;
  std::unordered_map<std::wstring, std::wstring> fileQueries;  // path -> "version] [size"
  for (const LoaderModule& module : modules.modules) {
    if (!module.named) continue;
    wchar_t head[32];
    _snwprintf(head, 31, L"[%08X,%06X] ", module.base, module.size);
    head[31] = L'\0';
    // A damaged list may name one file thousands of times; it is asked about once.
    auto known = fileQueries.find(module.path);
    if (known == fileQueries.end()) {
      wchar_t size[32];
      _snwprintf(size, 31, L"%I64u", GetFileSize64(module.path.c_str()));
      size[31] = L'\0';
      known = fileQueries
                  .emplace(module.path, GetFileVersionAndStamp(module.path.c_str()) + L"] [" + size)
                  .first;
    }
    list += head;
    list += module.path;
    list += L" [";
    list += known->second;
    list += L"]\r\n";
  }
  if (modules.state == LoaderListState::kEndless) {
    Log(BR_LOG_MODULE, L"GetModuleList: loader list does not close within %u entries",
        static_cast<unsigned>(kMaxLoaderEntries));
  }
  return list;
}

}  // namespace br

std::wstring CBugReportInfo::GetModuleList() const {
  if (BugInfo() == nullptr) return std::wstring();
  br::TargetProcess target(CrashProcess());
  return br::FormatModuleList(target.Modules());
}
