#include "packaging/host_routine.h"

#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "base/scoped_handle.h"
#include "base/seh_guard.h"
#include "core/base_dir.h"
#include "logging/log.h"

namespace {

// The host's routine: 32-bit, the callee removes its eight arguments.
using LogInfoRoutine = BOOL(__stdcall*)(br::BugInfoBlock* record, const char* callStack,
                                        const char* empty, const wchar_t* dumpPath,
                                        const wchar_t* txtPath, void** bytes, DWORD* length,
                                        DWORD reserved);

constexpr char kRequestMagic[4] = {'B', 'R', 'H', 'Q'};
constexpr char kAnswerMagic[4] = {'B', 'R', 'H', 'A'};
// Larger requests or answers are not ours: a record's strings and a package are far
// smaller, and the parent must not be made to allocate without end.
constexpr size_t kMaxFileBytes = 256u << 20;

enum AnswerCode : uint32_t { kAnswerPackage = 0, kAnswerNoLibrary = 1, kAnswerNothing = 2 };

void Put32(std::string* out, uint32_t value) { out->append(reinterpret_cast<const char*>(&value), 4); }

void PutText(std::string* out, const std::wstring& text) {
  Put32(out, static_cast<uint32_t>(text.size()));
  out->append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

void PutBytes(std::string* out, const std::string& bytes) {
  Put32(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes);
}

// Reads front to back; every read checks what is left.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  bool Raw(void* out, size_t n) {
    if (n > bytes_.size() - at_) return false;
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return true;
  }
  bool U32(uint32_t* value) { return Raw(value, 4); }
  bool Text(std::wstring* text) {
    uint32_t chars = 0;
    if (!U32(&chars) || chars > (bytes_.size() - at_) / sizeof(wchar_t)) return false;
    text->resize(chars);
    return chars == 0 || Raw(&(*text)[0], chars * sizeof(wchar_t));
  }
  bool Bytes(std::string* bytes) {
    uint32_t size = 0;
    if (!U32(&size) || size > bytes_.size() - at_) return false;
    bytes->assign(bytes_, at_, size);
    at_ += size;
    return true;
  }
  std::string Rest() const { return bytes_.substr(at_); }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

bool ReadWholeFile(const std::wstring& path, std::string* bytes) {
  br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER size = {};
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart > static_cast<LONGLONG>(kMaxFileBytes)) return false;
  try {
    bytes->resize(static_cast<size_t>(size.QuadPart));
  } catch (...) {
    return false;
  }
  DWORD got = 0;
  return bytes->empty() ||
         (ReadFile(file.get(), &(*bytes)[0], static_cast<DWORD>(bytes->size()), &got, nullptr) && got == bytes->size());
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD put = 0;
  return file && WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
         put == bytes.size();
}

// The routine, called in this (the child) process. `message` gets the line the parent
// logs for any outcome but a package.
AnswerCode CallRoutine(const HostRoutineRequest& request, std::string* package, std::wstring* message) {
  const wchar_t* dll = request.dllPath.c_str();
  br::ScopedLibrary library(LoadLibraryW(dll));
  wchar_t line[1024];
  if (!library) {
    swprintf(line, 1024, L"GetLogInfo: LoadLibrary [%ls] failed (%lu), packing the files instead", dll, GetLastError());
    *message = line;
    return kAnswerNoLibrary;
  }
  MODULEINFO module = {};
  if (!GetModuleInformation(GetCurrentProcess(), library.get(), &module, sizeof(module))) {
    swprintf(line, 1024, L"GetLogInfo: no image size of [%ls] (%lu), routine not called", dll, GetLastError());
    *message = line;
    return kAnswerNothing;
  }
  // An offset past the image would send the call into whatever memory lies there.
  if (request.offset >= module.SizeOfImage) {
    swprintf(line, 1024, L"GetLogInfo: offset 0x%X outside the image of [%ls] (0x%X bytes), routine not called",
             static_cast<unsigned>(request.offset), dll, static_cast<unsigned>(module.SizeOfImage));
    *message = line;
    return kAnswerNothing;
  }
  auto routine = reinterpret_cast<LogInfoRoutine>(reinterpret_cast<uintptr_t>(library.get()) + request.offset);
  br::BugInfoBlock record = request.record;
  static const char kEmpty[4] = {0, 0, 0, 0};
  void* bytes = nullptr;
  DWORD length = 0;
  BOOL result = FALSE;
  DWORD code = 0;
  if (!br::CallGuarded([&] {
        result = routine(&record, request.callStack.c_str(), kEmpty, request.dumpPath.c_str(),
                         request.txtPath.c_str(), &bytes, &length, 0);
      }, &code)) {
    swprintf(line, 1024, L"GetLogInfo: routine of [%ls] at 0x%X faulted (0x%08X), no package", dll,
             static_cast<unsigned>(request.offset), static_cast<unsigned>(code));
    *message = line;
    return kAnswerNothing;
  }
  if (!result || !bytes || length == 0) {
    swprintf(line, 1024, L"GetLogInfo: routine of [%ls] gave result %d, bytes %p, length %lu: no package", dll,
             static_cast<int>(result), bytes, static_cast<unsigned long>(length));
    *message = line;
    return kAnswerNothing;
  }
  if (length > kMaxFileBytes) {
    swprintf(line, 1024, L"GetLogInfo: %lu bytes of the routine are more than a package holds, no package",
             static_cast<unsigned long>(length));
    *message = line;
    return kAnswerNothing;
  }
  std::string copy(length, '\0');
  // The routine's pointer and count are its own word; reading them may fault as well.
  if (!br::CallGuarded([&] { std::memcpy(&copy[0], bytes, length); }, &code)) {
    swprintf(line, 1024, L"GetLogInfo: %lu bytes at %p not readable (0x%08X), no package",
             static_cast<unsigned long>(length), bytes, static_cast<unsigned>(code));
    *message = line;
    return kAnswerNothing;
  }
  package->swap(copy);
  return kAnswerPackage;
}

// A fault the guard did not catch (the library's start-up, a smashed stack): the child
// ends at once, without the system's crash handling (under Wine a debugger).
LONG WINAPI ChildCrashFilter(EXCEPTION_POINTERS*) {
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

std::wstring TempName(const wchar_t* kind) {
  wchar_t dir[MAX_PATH] = {};
  const DWORD length = GetTempPathW(MAX_PATH, dir);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  static LONG serial = 0;
  wchar_t name[64];
  swprintf(name, 64, L"BugReportRoutine%lu_%ld.%ls", static_cast<unsigned long>(GetCurrentProcessId()),
           static_cast<long>(InterlockedIncrement(&serial)), kind);
  return std::wstring(dir) + name;
}

}  // namespace

std::string EncodeHostRoutineRequest(const HostRoutineRequest& request) {
  std::string out(kRequestMagic, sizeof(kRequestMagic));
  PutText(&out, request.dllPath);
  Put32(&out, request.offset);
  out.append(reinterpret_cast<const char*>(&request.record), sizeof(request.record));
  PutBytes(&out, request.callStack);
  PutText(&out, request.dumpPath);
  PutText(&out, request.txtPath);
  return out;
}

bool DecodeHostRoutineRequest(const std::string& bytes, HostRoutineRequest* request) {
  Reader in(bytes);
  char magic[4] = {};
  return in.Raw(magic, 4) && std::memcmp(magic, kRequestMagic, 4) == 0 && in.Text(&request->dllPath) &&
         in.U32(&request->offset) && in.Raw(&request->record, sizeof(request->record)) &&
         in.Bytes(&request->callStack) && in.Text(&request->dumpPath) && in.Text(&request->txtPath) &&
         in.Rest().empty();
}

int HostRoutineChildMain(const wchar_t* requestPath, const wchar_t* answerPath) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(ChildCrashFilter);
  std::string bytes;
  HostRoutineRequest request;
  if (!requestPath || !answerPath || !ReadWholeFile(requestPath, &bytes) ||
      !DecodeHostRoutineRequest(bytes, &request)) {
    return 2;
  }
  std::string package;
  std::wstring message;
  const AnswerCode code = CallRoutine(request, &package, &message);
  std::string answer(kAnswerMagic, sizeof(kAnswerMagic));
  Put32(&answer, code);
  PutText(&answer, message);
  answer += package;
  return WriteWholeFile(answerPath, answer) ? 0 : 4;
}

HostRoutineResult RunHostRoutineInChild(const HostRoutineRequest& request, std::string* package, DWORD limitMs) {
  package->clear();
  const std::wstring dll = request.dllPath;
  const std::wstring requestPath = TempName(L"in");
  const std::wstring answerPath = TempName(L"out");
  const std::wstring runner = GetBaseDir() + L"BugReport.exe";
  if (requestPath.empty() || !WriteWholeFile(requestPath, EncodeHostRoutineRequest(request))) {
    Log(BR_LOG_MODULE, L"GetLogInfo: request for the routine of [%s] not written (%lu), packing the files instead",
        dll.c_str(), GetLastError());
    DeleteFileW(requestPath.c_str());
    return HostRoutineResult::kFailed;
  }
  DeleteFileW(answerPath.c_str());
  std::wstring commandLine = L"\"" + runner + L"\" /hostroutine \"" + requestPath + L"\" \"" + answerPath + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child = {};
  // Nothing inherited: the routine gets no handle of ours, the crashed process's least.
  if (!CreateProcessW(runner.c_str(), &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &child)) {
    Log(BR_LOG_MODULE, L"GetLogInfo: CreateProcess [%s] failed (%lu), packing the files instead", runner.c_str(),
        GetLastError());
    DeleteFileW(requestPath.c_str());
    return HostRoutineResult::kFailed;
  }
  br::ScopedKernelHandle process(child.hProcess);
  CloseHandle(child.hThread);
  HostRoutineResult result = HostRoutineResult::kFailed;
  DWORD exitCode = 0;
  if (WaitForSingleObject(process.get(), limitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
    Log(BR_LOG_MODULE, L"GetLogInfo: routine of [%s] still running after %lu ms, ended; packing the files instead",
        dll.c_str(), static_cast<unsigned long>(limitMs));
  } else {
    GetExitCodeProcess(process.get(), &exitCode);
    std::string answer;
    uint32_t code = 0;
    std::wstring message;
    char magic[4] = {};
    Reader in(answer);
    if (exitCode != 0 || !ReadWholeFile(answerPath, &answer) || !in.Raw(magic, 4) ||
        std::memcmp(magic, kAnswerMagic, 4) != 0 || !in.U32(&code) || !in.Text(&message) || code > kAnswerNothing) {
      Log(BR_LOG_MODULE,
          L"GetLogInfo: routine of [%s] ended its process without an answer (exit code 0x%08X), packing the files "
          L"instead",
          dll.c_str(), static_cast<unsigned>(exitCode));
    } else {
      if (!message.empty()) Log(BR_LOG_MODULE, L"%s", message.c_str());
      if (code == kAnswerPackage) {
        *package = in.Rest();
        result = HostRoutineResult::kPackage;
      } else {
        result = code == kAnswerNoLibrary ? HostRoutineResult::kNoLibrary : HostRoutineResult::kPackage;
      }
    }
  }
  DeleteFileW(requestPath.c_str());
  DeleteFileW(answerPath.c_str());
  return result;
}
