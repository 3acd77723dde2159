#include "logging/log_writer_viewer.h"

#include <cwchar>
#include <vector>

#include "base/scoped_handle.h"

namespace br {

namespace {

// The user SID of `process`'s token, as bytes; empty when it cannot be read.
std::vector<BYTE> TokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  ScopedKernelHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), ::TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), ::TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

bool SameUser(DWORD processId) {
  ScopedKernelHandle other(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!other) return false;
  const std::vector<BYTE> theirs = TokenUser(other.get());
  return !theirs.empty() && theirs == TokenUser(GetCurrentProcess());
}

bool SameSession(DWORD processId) {
  DWORD theirs = 0, ours = 0;
  return ProcessIdToSessionId(processId, &theirs) &&
         ProcessIdToSessionId(GetCurrentProcessId(), &ours) && theirs == ours;
}

}  // namespace

DWORD AcceptLogViewer(HWND window, const wchar_t** reason) {
  const wchar_t* unused = nullptr;
  if (!reason) reason = &unused;
  DWORD processId = 0;
  if (!window || !IsWindow(window) || !GetWindowThreadProcessId(window, &processId) ||
      !processId) {
    *reason = L"not a window";
    return 0;
  }
  wchar_t name[64] = {};
  if (!GetClassNameW(window, name, 64) || wcscmp(name, kLogViewerWindowClass) != 0) {
    *reason = L"not a log viewer's window";
    return 0;
  }
  if (!SameSession(processId)) {
    *reason = L"another session";
    return 0;
  }
  if (!SameUser(processId)) {
    *reason = L"another user";
    return 0;
  }
  return processId;
}

}  // namespace br
