/*
 * Prints the log records of a running process by becoming the viewer of its log window.
 * FollowProcess finds that window, creates a message-only window of its own and registers it with
 * the set-viewer command. Records then arrive as WM_COPYDATA in ViewerProc, which decodes, prints
 * and counts them in a FollowState. The wait loop reads that count to know when to stop, and runs
 * on the thread that owns the viewer window, so the state needs no lock.
 */
#include "zlg_follow.h"

#include <string>

#include "base/scoped_handle.h"
#include "logging/log_record.h"
#include "logging/log_writer.h"
#include "logging/log_writer_viewer.h"
#include "zlg_line.h"

namespace zlgview {

namespace {

// Lives on the stack of FollowProcess, and the viewer window keeps a pointer to it, so the window
// must be destroyed before that function returns.
struct FollowState {
  HANDLE out = nullptr;
  uint32_t seen = 0;
  uint32_t count = 0;  // 0: no limit
};

void WriteOut(HANDLE out, const std::string& text) {
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

LRESULT CALLBACK ViewerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == WM_COPYDATA) {
    auto* state = reinterpret_cast<FollowState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    br::LogEntry entry;
    // Records that come while the viewer unsubscribes (its command lets sent messages
    // in) are past the count asked for and not printed.
    if (state && (state->count == 0 || state->seen < state->count) && data &&
        data->dwData == br::kLogCopyDataKind && data->lpData &&
        br::DecodeLogRecord(static_cast<const char*>(data->lpData), data->cbData, &entry, nullptr)) {
      WriteOut(state->out, FormatLogLine(entry) + "\n");
      ++state->seen;
    }
    // Answered TRUE even when the record was skipped or did not decode; neither case adds to seen.
    return TRUE;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Several processes can own a window of this class, so the search resumes after the last match
// until the owner fits.
HWND FindLogWindow(DWORD processId) {
  HWND window = nullptr;
  while ((window = FindWindowExW(HWND_MESSAGE, window, br::kLogWindowClass, nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == processId) return window;
  }
  return nullptr;
}

// True means only that the window answered within 5000 ms; the answer itself must be checked
// separately.
bool Command(HWND window, WPARAM command, LPARAM value, DWORD_PTR* answer) {
  return SendMessageTimeoutW(window, br::kLogWindowMessage, command, value, SMTO_NORMAL, 5000,
                             answer) != 0;
}

// PeekMessageW also delivers sent messages, which is how WM_COPYDATA reaches ViewerProc.
void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

}  // namespace

int FollowProcess(DWORD processId, uint32_t count, DWORD timeoutMs, HANDLE out, HANDLE err) {
  // The open handle keeps the process id from being reused while the window search compares it.
  br::ScopedKernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
  HWND logWindow = process ? FindLogWindow(processId) : nullptr;
  if (!logWindow) {
    WriteOut(err, "zlgview: process " + std::to_string(processId) + " has no log window\n");
    return 2;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc = {};
  wc.lpfnWndProc = ViewerProc;
  wc.hInstance = instance;
  wc.lpszClassName = br::kLogViewerWindowClass;
  RegisterClassW(&wc);
  FollowState state;
  state.out = out;
  state.count = count;
  HWND viewer = CreateWindowExW(0, br::kLogViewerWindowClass, L"zlgview", 0, 0, 0, 0, 0,
                                HWND_MESSAGE, nullptr, instance, &state);
  if (!viewer) {
    WriteOut(err, "zlgview: CreateWindowExW failed, err=" + std::to_string(GetLastError()) + "\n");
    return 2;
  }
  DWORD_PTR answer = 0;
  if (!Command(logWindow, br::kLogCmdSetViewer, reinterpret_cast<LPARAM>(viewer), &answer) ||
      answer != 1) {
    WriteOut(err, "zlgview: the log window of process " + std::to_string(processId) +
                      " did not take this viewer\n");
    DestroyWindow(viewer);
    return 3;
  }

  // Unsigned subtraction survives the tick counter's wrap: start 0xFFFFFF00 and now 0x100 give 512
  // ms.
  const DWORD start = GetTickCount();
  HANDLE waitFor = process.get();
  bool ended = false;
  while (!ended && (count == 0 || state.seen < count)) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) break;
    // WAIT_OBJECT_0 means the process ended; a message wakes the wait with the next value up.
    const DWORD got =
        MsgWaitForMultipleObjects(1, &waitFor, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
    ended = got == WAIT_OBJECT_0;
    Pump();
  }
  // Leave the writer as it was, unless another viewer took over in the meantime.
  if (!ended && Command(logWindow, br::kLogCmdGetViewer, 0, &answer) &&
      answer == reinterpret_cast<DWORD_PTR>(viewer))
    Command(logWindow, br::kLogCmdSetViewer, 0, &answer);
  DestroyWindow(viewer);
  // Without a limit the result is 0 even after a timeout; with count 5 and 3 seen it is 1.
  return count == 0 || state.seen >= count ? 0 : 1;
}

}  // namespace zlgview
