#include "core/base_dir.h"

#include <windows.h>

#include <vector>

#include "logging/log.h"

namespace {
// Far beyond any real path; keeps the growth loop bounded.
constexpr DWORD kMaxModulePathChars = 32768;
}  // namespace

std::wstring GetModulePath() {
  // A result that fills the buffer is cut off, and a cut path would name the wrong
  // folder, so grow until the whole path fits.
  for (DWORD size = MAX_PATH; size <= kMaxModulePathChars; size *= 2) {
    std::vector<wchar_t> buf(size + 1, L'\0');
    SetLastError(ERROR_SUCCESS);
    DWORD len = GetModuleFileNameW(nullptr, buf.data(), size);
    if (len == 0) {
      Log(BR_LOG_MODULE, L"[GetModulePath] GetModuleFileNameW failed (%lu)", GetLastError());
      return std::wstring();
    }
    if (len < size && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return std::wstring(buf.data(), len);
    }
  }
  Log(BR_LOG_MODULE, L"[GetModulePath] module path longer than %lu characters",
      kMaxModulePathChars);
  return std::wstring();
}

std::wstring BaseDirFromModulePath(const std::wstring& module_path) {
  size_t slash = module_path.rfind(L'\\');
  if (slash == std::wstring::npos) return std::wstring();
  return module_path.substr(0, slash + 1);
}

std::wstring GetBaseDir() {
  std::wstring path = GetModulePath();
  if (path.empty()) return std::wstring();
  std::wstring dir = BaseDirFromModulePath(path);
  if (dir.empty()) {
    Log(BR_LOG_MODULE, L"[GetBaseDir] no folder in module path (%s)", path.c_str());
  }
  return dir;
}
