#include "analysis/disk_file.h"

#include <string>

#include "logging/log.h"

namespace br {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

const wchar_t* PathFormRefusal(const wchar_t* path) {
  if (path == nullptr) return nullptr;
  if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    return (path[2] == L'.' || path[2] == L'?') && IsSeparator(path[3]) ? L"device or volume name"
                                                                        : L"UNC name";
  }
  // The NT namespace prefix, which the system passes through as it is.
  if (IsSeparator(path[0]) && path[1] == L'?' && path[2] == L'?' && IsSeparator(path[3])) {
    return L"device or volume name";
  }
  if (path[0] != L'\0' && path[1] == L':') {
    const wchar_t root[4] = {path[0], L':', L'\\', L'\0'};
    if (::GetDriveTypeW(root) == DRIVE_REMOTE) return L"name on a network drive";
  }
  return nullptr;
}

ScopedFileHandle OpenDiskFile(const wchar_t* path, DWORD share) {
  if (path == nullptr || *path == L'\0') return ScopedFileHandle();
  if (const wchar_t* refusal = PathFormRefusal(path)) {
    Log(BR_LOG_MODULE, L"Not a local file name, not opened: %s (%s)", path, refusal);
    return ScopedFileHandle();
  }
  ScopedFileHandle file(
      ::CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return file;
  const DWORD type = ::GetFileType(file.get());
  if (type != FILE_TYPE_DISK) {
    Log(BR_LOG_MODULE, L"Not a disk file, not read: %s (type %lu)", path,
        static_cast<unsigned long>(type));
    return ScopedFileHandle();
  }
  return file;
}

bool IsDiskFile(const wchar_t* path) { return OpenDiskFile(path).valid(); }

std::wstring DiskFileFinalPath(HANDLE file) {
  wchar_t buffer[MAX_PATH + 8] = {};
  const DWORD length = ::GetFinalPathNameByHandleW(file, buffer, MAX_PATH + 8,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= MAX_PATH + 8) {
    Log(BR_LOG_MODULE, L"GetFinalPathNameByHandle failed (length %lu), err=%lu",
        static_cast<unsigned long>(length), ::GetLastError());
    return std::wstring();
  }
  std::wstring path(buffer, length);
  // "\\?\C:\..." is the local name behind the prefix; "\\?\UNC\..." is none.
  if (path.compare(0, 4, L"\\\\?\\") == 0 && path.size() > 6 && path[5] == L':') path.erase(0, 4);
  if (const wchar_t* refusal = PathFormRefusal(path.c_str())) {
    Log(BR_LOG_MODULE, L"Final name of the file is not a local one: %s (%s)", path.c_str(), refusal);
    return std::wstring();
  }
  return path;
}

}  // namespace br
