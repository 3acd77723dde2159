// Runs the report dialog on the test's thread while a script drives it from another
// thread with real window messages, and a recording stand-in for the services the
// dialog calls.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process_control.h"
#include "i18n/string_table.h"
#include "ui/report_dlg.h"

namespace ui_test {

struct Cmd4Call {
  std::wstring description, account;
  bool needDetail;
};

class FakeServices : public ReportDlgServices {
 public:
  // The built-in Chinese texts, whatever the machine's language and the build's
  // translations (no bundle exists for 2052).
  FakeServices() { SetRecordLcid(2052); }

  uint32_t uin = 0;
  bool nuvoExe = true;
  bool internal = false;
  std::atomic<bool> ack{false};
  ServerConfig config;
  ReportFileSet files;
  HANDLE crashProcess = nullptr;  // ended by timer 100 when set
  bool updateResult = false, assistResult = false;

  std::mutex lock;
  std::vector<std::string> calls;  // in order: "end", "consent:N", "cmd4", "cmd5:N", "update", "assist", "url"
  std::vector<Cmd4Call> cmd4;
  std::vector<std::wstring> urls;

  std::atomic<int> ackPolls{0};     // how often the dialog asked for the answer
  std::atomic<ULONGLONG> endTick{0};  // GetTickCount64 when the host was ended

  uint32_t Uin() override { return uin; }
  bool IsNuvoExe() override { return nuvoExe; }
  std::wstring AppCallName() override { return L"Nuvo"; }
  std::wstring CrashHash() override { return L"0123456789ABCDEF0123456789ABCDEF"; }
  bool InternalMode() override { return internal; }
  ReportFileSet Files() override { return files; }
  bool AckReceived() override {
    ++ackPolls;
    return ack.load();
  }
  ServerConfig ConfigCopy() override {
    std::lock_guard<std::mutex> g(lock);
    return config;
  }
  void EndCrashProcess() override {
    endTick = GetTickCount64();
    Record("end");
    if (crashProcess) ::EndCrashProcess(crashProcess);
  }
  bool UpdateCrashApp() override { Record("update"); return updateResult; }
  bool DownloadAssitTools() override { Record("assist"); return assistResult; }
  bool OpenUrlWithDefBrowser(const std::wstring& url) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("url");
    urls.push_back(url);
    return true;
  }
  int SendCMD4(const std::wstring& description, const std::wstring& account,
               bool needDetail) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("cmd4");
    cmd4.push_back({description, account, needDetail});
    return 1;
  }
  int SendCMD5(int value) override {
    Record("cmd5:" + std::to_string(value));
    return 1;
  }
  void Consent(bool agreed) override { Record(agreed ? "consent:1" : "consent:0"); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(call);
  }
};

struct DialogSearch {
  bool visibleOnly;
  HWND found;
};

inline BOOL CALLBACK FindDialogWindow(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<DialogSearch*>(param);
  wchar_t cls[16] = {};
  GetClassNameW(hwnd, cls, 16);
  if (wcscmp(cls, L"#32770") == 0 && (!search->visibleOnly || IsWindowVisible(hwnd))) {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

// The dialog window of `thread` (only a visible one when `visible`), waiting for it
// at most `ms`.
inline HWND WaitForDialog(DWORD thread, DWORD ms = 60000, bool visible = true) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DialogSearch search = {visible, nullptr};
    EnumThreadWindows(thread, &FindDialogWindow, reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    if (GetTickCount64() - start >= ms) return nullptr;
    Sleep(20);
  }
}

// Runs `dialog` modally; `script` gets its window on another thread and must end it
// (OK, Cancel, close box). When the script returns without ending it, or the dialog
// never shows, the dialog is cancelled so the test never hangs. Returns DoModal's
// result.
inline INT_PTR RunDialog(CReportDlg& dialog, const std::function<void(HWND)>& script) {
  const DWORD self = GetCurrentThreadId();
  std::thread driver([&] {
    HWND hwnd = WaitForDialog(self);
    if (hwnd) {
      script(hwnd);
    } else {
      ADD_FAILURE() << "waited 60 s for the report dialog to show";
      hwnd = WaitForDialog(self, 60000, false);
    }
    for (int i = 0; i < 100 && hwnd && IsWindow(hwnd); ++i) {
      PostMessageW(hwnd, WM_COMMAND, IDCANCEL, 0);
      Sleep(50);
    }
  });
  INT_PTR result = dialog.DoModal();
  driver.join();
  return result;
}

// Has the dialog paint itself now and returns once it has: the paint, and the layout
// that follows from what it measured, run on the dialog's thread while this one waits.
inline void PaintNow(HWND dialog) {
  RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
}

// Dialog units of a control's top edge, read back from its pixel position.
inline int TopInDialogUnits(HWND dialog, int id) {
  RECT r;
  GetWindowRect(GetDlgItem(dialog, id), &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  for (int units = 0; units < 4000; ++units) {
    RECT probe = {0, units, 0, units};
    MapDialogRect(dialog, &probe);
    if (probe.top == r.top) return units;
    if (probe.top > r.top) return -1000 - r.top;  // between two units: not placed by a unit
  }
  return -1;
}

inline int ClientHeightInDialogUnits(HWND dialog) {
  RECT client;
  GetClientRect(dialog, &client);
  for (int units = 0; units < 4000; ++units) {
    RECT probe = {0, units, 0, units};
    MapDialogRect(dialog, &probe);
    if (probe.top == client.bottom) return units;
  }
  return -1;
}

inline bool Shown(HWND dialog, int id) {
  return (GetWindowLongW(GetDlgItem(dialog, id), GWL_STYLE) & WS_VISIBLE) != 0;
}

inline std::wstring Text(HWND dialog, int id) {
  wchar_t text[512] = {};
  GetDlgItemTextW(dialog, id, text, 512);
  return text;
}

// Waits until `done()` or `ms` passed; the result of the last look.
inline bool WaitUntil(const std::function<bool()>& done, DWORD ms) {
  for (DWORD waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    Sleep(20);
  }
  return done();
}

// The window that typed keys go to, for a failure message: its title and process.
inline std::string ForegroundDescription() {
  HWND window = GetForegroundWindow();
  if (!window) return "no foreground window";
  wchar_t title[128] = {};
  GetWindowTextW(window, title, 128);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  char text[400] = {};
  _snprintf_s(text, sizeof(text), _TRUNCATE, "foreground window \"%ls\" of process %lu (this test: %lu)", title, pid,
              GetCurrentProcessId());
  return text;
}

// Moves the keyboard focus inside the dialog as a user's Tab would (real
// EN_SETFOCUS / EN_KILLFOCUS follow).
inline void FocusControl(HWND dialog, int id) {
  SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, id)), TRUE);
}

// A click on a control as the control reports it to the dialog.
inline void Click(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  SendMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
  SendMessageW(control, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
}

}  // namespace ui_test
