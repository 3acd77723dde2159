/*
 * Helpers for the test programs: starting child processes with a time limit, reading, writing and
 * clearing files, converting text, and ending a program whose wait takes too long. Temporary paths
 * all build on one process-wide folder, which SetProcessTempDir has to set before ProcessTempDir
 * or MakeTempSubdir gives a useful path. Folder strings carry their trailing backslash, so callers
 * append a bare file name. Most failures come back as a false or empty result, while an expired
 * Deadline prints the log and ends the whole process.
 */
#include "support/test_util.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>

#include "base/scoped_handle.h"
#include "support/own_log.h"

namespace br_test {

namespace {
// A function-local static is built on first use, so a caller running during static initialisation
// still finds a constructed string. It is empty until SetProcessTempDir runs.
std::wstring& TempDirSlot() {
  static std::wstring dir;
  return dir;
}
}  // namespace

void SetProcessTempDir(const std::wstring& dir) { TempDirSlot() = dir; }

// Cuts the program's own path after its last slash and keeps the slash: C:\t\bin\a.exe gives
// C:\t\bin\.
std::wstring BinDir() {
  wchar_t path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  size_t slash = s.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L".\\" : s.substr(0, slash + 1);
}

std::wstring ProcessTempDir() { return TempDirSlot(); }

// Asking twice for the same name empties the folder, so files kept from the first call are lost.
std::wstring MakeTempSubdir(const std::wstring& name) {
  std::wstring dir = ProcessTempDir() + name + L"\\";
  RemoveTree(dir);
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

namespace {

// Shared by both public runners. A non-null output needs inherit_handles true, or the child cannot
// use the handle. On a time-out the result has both started and timed_out set.
ProcessResult RunWith(const std::wstring& command_line, DWORD timeout_ms, bool inherit_handles,
                      HANDLE output) {
  ProcessResult result;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  if (output) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = output;
    si.hStdError = output;
  }
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into its command line, so it gets a private, writable copy.
  std::wstring cmd = command_line;
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, inherit_handles, 0, nullptr,
                      nullptr, &si, &pi)) {
    return result;
  }
  br::ScopedKernelHandle process(pi.hProcess);
  br::ScopedKernelHandle thread(pi.hThread);
  result.started = true;
  if (WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(process.get(), 259);
    // TerminateProcess only requests the end; waiting lets the exit code settle and the child's
    // handles close.
    WaitForSingleObject(process.get(), 5000);
  }
  GetExitCodeProcess(process.get(), &result.exit_code);
  return result;
}

}  // namespace

ProcessResult RunProcess(const std::wstring& command_line, DWORD timeout_ms,
                         bool inherit_handles) {
  return RunWith(command_line, timeout_ms, inherit_handles, nullptr);
}

ProcessResult RunProcessToFile(const std::wstring& command_line, const std::wstring& out_path,
                               DWORD timeout_ms) {
  // TRUE makes the file handle inheritable, which the child needs to write to it.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  br::ScopedFileHandle out(CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr));
  if (!out) return ProcessResult();
  return RunWith(command_line, timeout_ms, true, out.get());
}

std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

// Lower-case hex without a prefix, as for a command line: handle 0x1A4 becomes "1a4".
std::wstring HandleText(HANDLE handle) {
  wchar_t text[16];
  _snwprintf(text, 16, L"%lx", static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(handle)));
  text[15] = 0;
  return text;
}

// The wide sharing flags let a file be read while another process still has it open, such as a
// live log. If the open fails, `out` keeps its old content; an empty file gives true and an empty
// string.
bool ReadFileBytes(const std::wstring& path, std::string* out) {
  br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return false;
  out->clear();
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(file.get(), buf, sizeof(buf), &got, nullptr) && got > 0) out->append(buf, got);
  return true;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  br::ScopedFileHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) return false;
  DWORD written = 0;
  // Empty input skips the write: CREATE_ALWAYS has already left an empty file.
  return bytes.empty() ||
         (WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                    nullptr) &&
          written == bytes.size());
}

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RemoveTree(const std::wstring& path) {
  std::wstring dir = path;
  while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  // A path of slashes alone ends up empty here; going on would search "\*", the root of the
  // current drive.
  if (dir.empty()) return;
  WIN32_FIND_DATAW fd;
  br::ScopedFindHandle find(FindFirstFileW((dir + L"\\*").c_str(), &fd));
  if (find) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        // DeleteFileW refuses read-only files, so the attribute is cleared first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find.get(), &fd));
  }
  // The search handle keeps the directory open, so it must be closed before the directory can be
  // removed.
  find.reset();
  RemoveDirectoryW(dir.c_str());
}

// Splits at the first '=', skips lines without one, and lets a later duplicate key win:
// "a=1=2\r\nb\na=3" first stores "1=2" and ends with a as "3".
std::map<std::string, std::string> ParseKeyValueLines(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return values;
}

std::map<std::string, std::string> ReadKeyValueFile(const std::wstring& path) {
  std::string text;
  if (!ReadFileBytes(path, &text)) return {};
  return ParseKeyValueLines(text);
}

void WaitWhileParentRuns(DWORD maxMs) {
  DWORD parentId = 0;
  br::ScopedFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = snapshot && Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parentId = entry.th32ParentProcessID;
  }
  br::ScopedKernelHandle parent(parentId ? OpenProcess(SYNCHRONIZE, FALSE, parentId) : nullptr);
  if (parent) {
    WaitForSingleObject(parent.get(), maxMs);
  } else {
    // With no parent to wait on, the full time is slept instead.
    Sleep(maxMs);
  }
}

// Watch reads the other members as soon as the thread starts, so thread_ must be initialised last.
// The declaration order in the class decides that, not the order of this list.
Deadline::Deadline(DWORD ms, std::string what)
    : ms_(ms), what_(std::move(what)), logBefore_(OwnLogMessages().size()),
      done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      thread_(CreateThread(nullptr, 0, &Deadline::Watch, this, 0, nullptr)) {}

// Signal, join, then close: Watch uses this object and its event until it returns.
Deadline::~Deadline() {
  SetEvent(done_);
  if (thread_) {
    WaitForSingleObject(thread_, INFINITE);  // returns at once: the event is set
    CloseHandle(thread_);
  }
  CloseHandle(done_);
}

DWORD WINAPI Deadline::Watch(void* self) {
  auto* me = static_cast<Deadline*>(self);
  if (WaitForSingleObject(me->done_, me->ms_) == WAIT_OBJECT_0) return 0;
  std::printf("FAILED: still waiting after %lu s for %s\n",
              static_cast<unsigned long>(me->ms_ / 1000), me->what_.c_str());
  // This also flushes stdout, which TerminateProcess would not do, so the failure line above
  // survives.
  PrintLogMessagesSince(me->logBefore_, "since the wait began");
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

// On 32-bit x86 Windows, fs:0x18 holds the thread block's own linear address.
void* CurrentTeb() {
  void* self = nullptr;
  __asm__ __volatile__("movl %%fs:0x18, %0" : "=r"(self));
  return self;
}

// The first call measures, the second converts. Passing the length keeps embedded nulls and adds
// no terminator; a zero length is an error to the API, hence the early return.
std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n, nullptr,
                      nullptr);
  return out;
}

}  // namespace br_test
