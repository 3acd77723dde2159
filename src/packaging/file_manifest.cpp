/*
 * Lists the files under the host's install directories in a text file, with the last write time,
 * digest, size and name of each, on a thread of its own. StartManifestThread runs
 * LogFilesMd5ToFile there, which walks each directory through ListDirectory; the callback writes a
 * line for each file. JoinManifestThread waits for the thread and, after a timeout, raises
 * g_stopRequest, which the walk checks at each directory and entry. The flags shared by the
 * threads are atomics, and the manifest's name is guarded by g_nameLock.
 */
#include "packaging/file_manifest.h"

#include <process.h>

#include <atomic>
#include <cwctype>
#include <memory>
#include <mutex>

#include "analysis/crash_signature.h"
#include "base/scoped_handle.h"
#include "core/bug_report_info.h"
#include "core/persistent_state.h"
#include "core/report_files.h"
#include "encoding/text_convert.h"
#include "logging/log.h"

namespace {

std::atomic<bool> g_running{false};
// Stays raised until ResetManifestState, so a walk started after a stop request lists nothing.
std::atomic<bool> g_stopRequest{false};
std::atomic<void (*)(int)> g_fileHook{nullptr};

std::mutex g_nameLock;
std::wstring g_manifestName;

void WriteText(FILE* file, const std::wstring& text) {
  const std::string bytes = WideToUtf8(text);
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file);
}

void WriteBytes(FILE* file, const char* text) { fputs(text, file); }

// Digest and size from one open (shared for reading and writing, so a file the host
// still holds open is listed too). A file that cannot be opened gets the digest of
// nothing from GetModuleHashStr, with its log line, and size 0.
void DigestAndSize(const std::wstring& path, std::wstring* digest, unsigned long long* size) {
  br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    *digest = br::GetModuleHashStr(path);
    *size = 0;
    return;
  }
  LARGE_INTEGER length = {};
  *size = GetFileSizeEx(file.get(), &length) ? static_cast<unsigned long long>(length.QuadPart) : 0;
  *digest = br::HashOpenFile(file.get(), path);
}

void WriteFileLine(FILE* manifest, const std::wstring& path, const std::wstring& name,
                   const FILETIME& lastWrite) {
  SYSTEMTIME utc = {};
  SYSTEMTIME local = {};
  // The conversion uses the daylight-saving rules that apply on the file's own date. If it fails,
  // the time is printed in UTC.
  if (!FileTimeToSystemTime(&lastWrite, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    local = utc;
  }
  std::wstring digest;
  unsigned long long size = 0;
  DigestAndSize(path, &digest, &size);
  char head[64];
  _snprintf(head, sizeof(head), "[%04d-%02d-%02d %02d-%02d-%02d] ", local.wYear, local.wMonth,
            local.wDay, local.wHour, local.wMinute, local.wSecond);
  // _snprintf leaves the buffer without a terminator when the text fills it, so one is set by
  // hand.
  head[sizeof(head) - 1] = '\0';
  WriteBytes(manifest, head);
  WriteBytes(manifest, "[");
  WriteText(manifest, digest);
  char sizeText[40];
  _snprintf(sizeText, sizeof(sizeText), "] [%llu]\t", size);
  sizeText[sizeof(sizeText) - 1] = '\0';
  WriteBytes(manifest, sizeText);
  // The bare name is enough, because ListDirectoryLowered has already written the directory as a
  // heading above its files.
  WriteText(manifest, name);
  WriteBytes(manifest, "\r\n");
}

struct ThreadArgument {
  std::wstring appName;
};

unsigned __stdcall ManifestThread(void* argument) {
  // The thread owns its argument from here on and frees it on return.
  std::unique_ptr<ThreadArgument> owned(static_cast<ThreadArgument*>(argument));
  g_running = true;
  LogFilesMd5ToFile(owned->appName, GetManifestFileName());
  g_running = false;
  return 0;
}

}  // namespace

// The manifest thread and the packing code both ask for this name; keeping the first non-empty one
// gives both the same file.
std::wstring GetManifestFileName() {
  std::lock_guard<std::mutex> guard(g_nameLock);
  // An empty name (no crash record yet) is not kept, so a later call can still fill it.
  if (g_manifestName.empty()) {
    g_manifestName = MakeReportFileName(CBugReportInfo::Instance().GetExePath(), L"FMD5.txt");
  }
  return g_manifestName;
}

bool IsManifestRunning() { return g_running; }
void RequestManifestStop() { g_stopRequest = true; }
void SetManifestFileHook(void (*hook)(int)) { g_fileHook = hook; }

// Resets the variables only and stops no thread, so it should be called when no manifest thread is
// running.
void ResetManifestState() {
  g_running = false;
  g_stopRequest = false;
  g_fileHook = nullptr;
  std::lock_guard<std::mutex> guard(g_nameLock);
  g_manifestName.clear();
}

namespace {

// False when the callback ended the whole walk.
bool ListDirectoryLowered(const std::wstring& dir, bool recurse,
                          const ManifestFileCallback& callback, FILE* manifest,
                          const std::vector<std::wstring>& excludedLowered) {
  // A stop request answers true because false is reserved for a callback that ended the walk. The
  // callers up the stack see the same flag and finish on their own.
  if (g_stopRequest) return true;
  if (!dir.empty()) {
    WriteBytes(manifest, "\r\n");
    WriteText(manifest, dir);
    WriteBytes(manifest, "\r\n\r\n");
  }
  const bool endsWithSlash = !dir.empty() && dir.back() == L'\\';
  const std::wstring prefix = endsWithSlash ? dir : dir + L"\\";
  // Subdirectories are collected and walked after the loop, so their headings do not split this
  // directory's list of files.
  std::vector<std::wstring> subdirs;
  {
    // The inner block closes the search before the recursion starts, so a deep tree does not keep
    // one search handle open per level.
    WIN32_FIND_DATAW data = {};
    br::ScopedFindHandle find(FindFirstFileW((prefix + L"*").c_str(), &data));
    if (!find) return true;
    do {
      if (g_stopRequest) break;
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!recurse) continue;
        const std::wstring lowered = LowerCaseText(name);
        bool excluded = false;
        // Compares the bare name, not the path, so an excluded name is skipped at every depth.
        for (const std::wstring& item : excludedLowered) excluded = excluded || item == lowered;
        if (!excluded) subdirs.push_back(prefix + name);
      } else if (!callback(prefix + name, name, data.ftLastWriteTime)) {
        return false;
      }
    } while (FindNextFileW(find.get(), &data));
  }
  for (const std::wstring& sub : subdirs) {
    if (!ListDirectoryLowered(sub, recurse, callback, manifest, excludedLowered)) return false;
  }
  return true;
}

}  // namespace

void ListDirectory(const std::wstring& dir, bool recurse, const ManifestFileCallback& callback,
                   FILE* manifest, const std::vector<std::wstring>& excludedNames) {
  std::vector<std::wstring> lowered;
  for (const std::wstring& item : excludedNames) lowered.push_back(LowerCaseText(item));
  ListDirectoryLowered(dir, recurse, callback, manifest, lowered);
}

bool LogFilesMd5ToFile(const std::wstring& appName, const std::wstring& manifestPath) {
  Log(BR_LOG_MODULE, L"开始创建MD5文件, file=%s, app=%s", manifestPath.c_str(), appName.c_str());
  std::vector<std::wstring> installDirs;
  std::vector<std::wstring> excludedDirs;
  // Checked before the file is opened, so a host without install directories leaves no empty
  // manifest behind.
  if (!ReadManifestDirs(&installDirs, &excludedDirs, appName) || installDirs.empty()) {
    Log(BR_LOG_MODULE, L"LogFilesMd5ToFile failed, MD5=%s", appName.c_str());
    return false;
  }
  // Binary mode keeps the written \r\n and UTF-8 bytes as they are; append mode adds to a list
  // that already exists.
  FILE* manifest = manifestPath.empty() ? nullptr : _wfopen(manifestPath.c_str(), L"ab");
  if (!manifest) {
    Log(BR_LOG_MODULE, L"open file (%s) failed", manifestPath.c_str());
    return false;
  }
  // The position in append mode need not be the end before the first write, so the seek makes it
  // the file's size. Only an empty file gets the UTF-8 byte order mark.
  _fseeki64(manifest, 0, SEEK_END);
  if (_ftelli64(manifest) == 0) fwrite("\xEF\xBB\xBF", 1, 3, manifest);

  int fileCount = 0;
  void (*hook)(int) = g_fileHook;
  ManifestFileCallback callback = [&](const std::wstring& path, const std::wstring& name,
                                      const FILETIME& lastWrite) {
    ++fileCount;
    WriteFileLine(manifest, path, name, lastWrite);
    if (hook) hook(fileCount);
    return true;
  };
  for (std::wstring item : installDirs) {
    while (!item.empty() && item.back() == L'\\') item.pop_back();
    if (item.size() < 3) continue;
    if (GetFileAttributesW(item.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    ListDirectory(item, true, callback, manifest, excludedDirs);
  }
  char closing[96];
  // Written after a stop request too; the total then covers the files listed so far, over all
  // install directories.
  _snprintf(closing, sizeof(closing), "\r\n----------------------------------------\r\nTotal Files: %d",
            fileCount);
  closing[sizeof(closing) - 1] = '\0';
  WriteBytes(manifest, closing);
  fclose(manifest);
  return true;
}

HANDLE StartManifestThread(const std::wstring& appName) {
  auto* argument = new ThreadArgument{appName};
  // Raised here, not only in the thread, so a join that comes before the thread has
  // run at all still waits for it.
  g_running = true;
  uintptr_t thread = _beginthreadex(nullptr, 0, ManifestThread, argument, 0, nullptr);
  if (thread == 0) {
    g_running = false;
    // The thread never started, so the argument still belongs to this function.
    delete argument;
    Log(BR_LOG_MODULE, L"StartManifestThread: _beginthreadex failed (%ld)",
        static_cast<long>(GetLastError()));
    return nullptr;
  }
  // JoinManifestThread takes the handle from CBugReportInfo, so the caller must store it there for
  // the join to find it.
  return reinterpret_cast<HANDLE>(thread);
}

void JoinManifestThread(DWORD runningWaitMs, DWORD stopWaitMs) {
  CBugReportInfo& info = CBugReportInfo::Instance();
  HANDLE thread = info.Md5Thread();
  // Null means that no thread was started or that an earlier join has already dealt with it.
  if (!thread) return;
  if (WaitForSingleObject(thread, runningWaitMs) != WAIT_OBJECT_0) {
    Log(BR_LOG_MODULE, L"manifest still being written after %lu ms, asking it to stop",
        static_cast<unsigned long>(runningWaitMs));
    // The walk looks at the flag only between entries, so a file being hashed is finished first;
    // the second wait leaves time for that.
    RequestManifestStop();
    if (WaitForSingleObject(thread, stopWaitMs) != WAIT_OBJECT_0) {
      Log(BR_LOG_MODULE, L"manifest thread did not stop within %lu ms, packing what is there",
          static_cast<unsigned long>(stopWaitMs));
    }
  }
  // Cleared after a timeout as well, so a second join returns at once instead of waiting again.
  info.SetMd5Thread(nullptr);
}
