// Opening files whose names come from the crashed process (its executable path, its
// loader entries, its log library).
//
// Such a name may be anything the process held: a named pipe, a device, a console.
// Reading one of those can block for ever, so every such name is opened here first
// and used only when it names a file on a disk. Safe from any thread.
#pragma once

#include <windows.h>

#include <string>

#include "base/scoped_handle.h"

namespace br {

// Why `path` is not even opened: a UNC name (\\host\share\...), a device or volume
// name (\\.\..., \\?\..., \??\...) or a name on a network drive. Opening one of
// those makes this machine contact another one, or a device, on the crashed process's
// word. Null for a local name (absolute or relative). Pure apart from the drive-type
// query.
const wchar_t* PathFormRefusal(const wchar_t* path);

// Opens `path` for reading (OPEN_EXISTING, the given sharing) and keeps the handle
// only when it is a disk file (GetFileType == FILE_TYPE_DISK). An empty handle when
// the path is null or empty, has a form PathFormRefusal refuses, cannot be opened, or
// names anything else (one log line for the last two refusals). Opening a pipe, a
// device or a console does not block; only reading from one would, and nothing reads
// from what this refuses.
ScopedFileHandle OpenDiskFile(const wchar_t* path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE);

// True when `path` opens as a disk file (see OpenDiskFile); the file is closed again.
// For calls that take a path rather than a handle (version resources, the symbol
// engine).
bool IsDiskFile(const wchar_t* path);

// The local name the open `file` has now (links and short names resolved, without the
// "\\?\" prefix), for calls that take a name: what they open is then the file this
// handle checked, not whatever the original name leads to next. Empty (one log line)
// when the system cannot tell or the name is no local one.
std::wstring DiskFileFinalPath(HANDLE file);

}  // namespace br
