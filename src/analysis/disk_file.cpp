/*
 * Opens a path first and judges it afterwards, since GetFileType needs an open handle; the
 * yes-or-no check goes through the same opening.
 */
#include "analysis/disk_file.h"

#include "logging/log.h"

namespace br {

ScopedFileHandle OpenDiskFile(const wchar_t* path, DWORD share) {
  if (path == nullptr || *path == L'\0') return ScopedFileHandle();
  ScopedFileHandle file(
      ::CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return file;
  const DWORD type = ::GetFileType(file.get());
  if (type != FILE_TYPE_DISK) {
    Log(BR_LOG_MODULE, L"Not a disk file, not read: %s (type %lu)", path,
        static_cast<unsigned long>(type));
    // Returning an empty handle here lets `file` close the refused one.
    return ScopedFileHandle();
  }
  return file;
}

bool IsDiskFile(const wchar_t* path) { return OpenDiskFile(path).valid(); }

}  // namespace br
