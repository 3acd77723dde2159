#include "core/report_files.h"

#include <cwchar>
#include <mutex>

#include "core/bug_report_info.h"
#include "base/file_write.h"
#include "base/path_text.h"
#include "base/scoped_handle.h"
#include "logging/log.h"
#include "encoding/text_convert.h"

namespace {

constexpr wchar_t kFallbackTempDir[] = L"C:\\temp\\";
constexpr wchar_t kReportSubdir[] = L"Velmora\\";

struct ReportNameCache {
  std::mutex lock;
  bool plain = false;
  bool tickTaken = false;
  DWORD tick = 0;
  bool namesBuilt = false;
  std::wstring miniDump;
  std::wstring midDump;
  std::wstring fullDump;
  std::wstring txt;
};

ReportNameCache& Cache() {
  static ReportNameCache cache;
  return cache;
}

// CreateDirectoryW makes only the last level of a path, so a parent must be passed before its
// child. ERROR_ALREADY_EXISTS is accepted because another thread or process may create the
// directory between the check and the call. A failure is only logged; the caller carries on with
// the path.
void EnsureDirectory(const std::wstring& dir) {
  if (GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    Log(BR_LOG_MODULE, L"create report directory (%s) failed (%ld)", dir.c_str(),
        static_cast<long>(GetLastError()));
  }
}

// The tick is taken even while plain names are on, so switching them off later still uses the time
// of the first call. A tick of 1000000 gives "f4240"; a DWORD needs at most 8 hex digits, so 16
// characters are enough.
std::wstring TickTextLocked(ReportNameCache& cache) {
  if (!cache.tickTaken) {
    cache.tick = GetTickCount();
    cache.tickTaken = true;
  }
  if (cache.plain) return std::wstring();
  wchar_t text[16];
  swprintf(text, 16, L"%lx", static_cast<unsigned long>(cache.tick));
  return text;
}

// Fills the cached names once; the caller holds the cache's lock.
void BuildNamesLocked(ReportNameCache& cache) {
  if (cache.namesBuilt) return;
  std::wstring exePath = CBugReportInfo::Instance().GetExePath();
  if (exePath.empty()) return;  // no record yet: try again on the next call
  // GetReportDir() does not touch the cache, so it can run under the lock. GetReportTickText()
  // could not, as it would lock the same mutex again.
  std::wstring dir = GetReportDir();
  std::wstring tick = TickTextLocked(cache);
  cache.miniDump = ComposeReportFileName(dir, exePath, tick, L".dmp");
  cache.midDump = ComposeReportFileName(dir, exePath, tick, L"MidDump.dmp");
  cache.fullDump = ComposeReportFileName(dir, exePath, tick, L"FullDump.dmp");
  cache.txt = ComposeReportFileName(dir, exePath, tick, L".txt");
  cache.namesBuilt = true;
}

}  // namespace

std::wstring GetReportDir() {
  wchar_t buffer[MAX_PATH] = {};
  DWORD length = GetTempPathW(MAX_PATH, buffer);
  std::wstring temp;
  // On success the length excludes the terminator; a too small buffer gives the size needed
  // instead, and 0 means failure. The buffer is therefore used only for lengths from 1 to MAX_PATH
  // - 1, which also keeps back() below valid.
  if (length == 0 || length >= MAX_PATH) {
    Log(BR_LOG_MODULE, L"GetTempPathW failed (%ld, length %lu), using %s",
        static_cast<long>(GetLastError()), static_cast<unsigned long>(length), kFallbackTempDir);
    temp = kFallbackTempDir;
  } else {
    temp.assign(buffer, length);
  }
  if (temp.back() != L'\\') temp += L'\\';
  // The report files' names are built in MAX_PATH buffers elsewhere (and by the
  // host's tools); a directory that would not fit one is replaced by the fallback
  // rather than cut.
  if (temp.size() + wcslen(kReportSubdir) >= MAX_PATH) {
    Log(BR_LOG_MODULE, L"report directory too long (%s), using %s%s", temp.c_str(),
        kFallbackTempDir, kReportSubdir);
    temp = kFallbackTempDir;
  }
  // The temporary folder comes first, because the subdirectory cannot be created without its
  // parent.
  EnsureDirectory(temp);
  std::wstring dir = temp + kReportSubdir;
  EnsureDirectory(dir);
  return dir;
}

std::wstring ComposeReportFileName(const std::wstring& reportDir, const std::wstring& basePath,
                                   const std::wstring& tickText, const std::wstring& suffix) {
  if (basePath.empty()) return std::wstring();
  // For example "D:\app\Host.exe" with tick "f4240" and suffix "MidDump.dmp" gives
  // "Hostf4240MidDump.dmp" behind the directory.
  return reportDir + FileTitleOf(basePath) + tickText + suffix;
}

std::wstring GetReportTickText() {
  ReportNameCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  return TickTextLocked(cache);
}

std::wstring MakeReportFileName(const std::wstring& basePath, const std::wstring& suffix) {
  if (basePath.empty()) return std::wstring();
  return ComposeReportFileName(GetReportDir(), basePath, GetReportTickText(), suffix);
}

void SetPlainReportFileNames(bool plain) {
  ReportNameCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  // Names already in the cache keep their form, so this has to run before the first name is built.
  cache.plain = plain;
}

bool GetPlainReportFileNames() {
  ReportNameCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  return cache.plain;
}

std::wstring GetDumpFileName(DWORD type) {
  ReportNameCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  switch (type) {
    case kDumpTypeFull:
      BuildNamesLocked(cache);
      return cache.fullDump;
    case kDumpTypeMid:
      BuildNamesLocked(cache);
      return cache.midDump;
    case kDumpTypeMini:
      BuildNamesLocked(cache);
      return cache.miniDump;
    default:
      return std::wstring();
  }
}

std::wstring GetTxtFileName() {
  ReportNameCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  BuildNamesLocked(cache);
  return cache.txt;
}

void ResetReportFileNames() {
  ReportNameCache& cache = Cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  // The plain-name switch is left as it was; only the tick and the names start afresh.
  cache.tickTaken = false;
  cache.tick = 0;
  cache.namesBuilt = false;
  cache.miniDump.clear();
  cache.midDump.clear();
  cache.fullDump.clear();
  cache.txt.clear();
}

bool CreateTxtFile(const std::wstring& path, const std::wstring& text) {
  if (path.empty()) {
    Log(BR_LOG_MODULE, L"CreateTxtFile failed (empty file path)");
    return false;
  }
  DeleteFileW(path.c_str());
  br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    Log(BR_LOG_MODULE, L"Create txt file (%s) failed (%ld)", path.c_str(),
        static_cast<long>(GetLastError()));
    return false;
  }
  static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
  if (!br::WriteAll(file.get(), kBom, sizeof(kBom))) {
    DWORD error = GetLastError();
    file.reset();
    Log(BR_LOG_MODULE, L"[1]Write prefix to txt file (%s) failed (%ld)", path.c_str(),
        static_cast<long>(error));
    return false;
  }
  std::string utf8 = WideToUtf8(text);
  if (!br::WriteAll(file.get(), utf8.data(), utf8.size())) {
    DWORD error = GetLastError();
    file.reset();
    Log(BR_LOG_MODULE, L"[2]Write content to txt file (%s) failed (%ld)", path.c_str(),
        static_cast<long>(error));
    return false;
  }
  return true;
}
