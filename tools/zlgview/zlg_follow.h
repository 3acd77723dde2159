// zlgview --follow: the live log viewer. Opens a window of the log viewer class, hands
// it to the log window of one running process (set-viewer command) and prints every
// record that process makes from then on, one UTF-8 line each, as the file mode does.
#pragma once

#include <windows.h>

#include <cstdint>

namespace zlgview {

// Follows process `processId` until it ends, `count` records have come (0: no limit)
// or `timeoutMs` passed without either. Exit code: 0 done, 2 no such process or log
// window, 3 the writer refused this viewer.
int FollowProcess(DWORD processId, uint32_t count, DWORD timeoutMs, HANDLE out, HANDLE err);

}  // namespace zlgview
