// Which window may receive the log records the moment they are made.
//
// The records hold what the user typed (description, account), the server's decrypted
// answers and hardware ids, so they go only to a log viewer of this user and session:
//   - the window's class is kLogViewerWindowClass, the class a log viewer registers
//     for the window it opens to receive records (what tells a viewer from any other
//     window a program hands over);
//   - its process runs as the same user as this one (the user SID of the process
//     tokens), and in the same session (ProcessIdToSessionId).
// A class name is no secret: the user and session are the boundary, the class keeps
// records from windows that were never meant to hold them.
#pragma once

#include <windows.h>

namespace br {

constexpr wchar_t kLogViewerWindowClass[] = L"ZVLOGVIEWER_BYCORETEAM";

// The id of the process that owns `window` when the window may receive this process's
// records; 0 otherwise, with *reason naming what failed (a static text).
DWORD AcceptLogViewer(HWND window, const wchar_t** reason);

}  // namespace br
