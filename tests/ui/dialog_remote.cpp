// Drives the reporter's report dialog from another process, through window messages
// as a user's keyboard would send them. Usage:
//   dialog_remote <wait|ok|cancel|close> [--call-name NAME] [--account TEXT]
//                 [--description TEXT] [--uncheck-restart] [--timeout MS] [--out FILE]
//                 [--start COMMAND] [--go-file FILE]
// --start runs COMMAND first (so it shares this program's Wine desktop); --go-file
// waits, once the dialog was seen, until FILE exists before acting on it.
// Waits for the dialog (a visible dialog window with the send box 1050 and the
// description 1053 whose apology names NAME), prints what it shows as key=value lines (found, caption,
// account_shown, account, restart, send, send_enabled), types the texts (focus moves
// as with Tab, so the hints go), and ends it with OK, Cancel or the close box.
// Exit code 0 when the dialog was found (and, unless wait, has gone), else 1.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "support/test_util.h"

namespace {

std::wstring Text(HWND window) {
  wchar_t text[1024] = {};
  DWORD_PTR got = 0;
  // WM_GETTEXT is marshalled across processes; GetWindowText would not ask.
  SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_BLOCK,
                      5000, &got);
  return text;
}

struct Search {
  std::wstring callName;  // the apology must name it (other reporters may be about)
  HWND found = nullptr;
};

BOOL CALLBACK FindReportDialog(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t cls[16] = {};
  GetClassNameW(hwnd, cls, 16);
  if (wcscmp(cls, L"#32770") == 0 && IsWindowVisible(hwnd) && GetDlgItem(hwnd, 1050) &&
      GetDlgItem(hwnd, 1053) &&
      Text(GetDlgItem(hwnd, 1006)).find(search->callName) != std::wstring::npos) {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

void Type(HWND dialog, int id, const std::wstring& text) {
  SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, id)), TRUE);
  for (wchar_t c : text) SendMessageW(GetDlgItem(dialog, id), WM_CHAR, c, 1);
}

// What the remote saw, printed and (with --out) also written to a file: a program
// started on another Wine desktop has no console to print to.
std::string g_seen;
std::wstring g_outPath;

void Say(const std::string& key, const std::string& value) {
  g_seen += key + "=" + value + "\n";
  std::printf("%s=%s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
  if (!g_outPath.empty()) br_test::WriteFileBytes(g_outPath, g_seen);
}

void Print(const char* key, const std::wstring& value) { Say(key, br_test::Narrow(value)); }
void Print(const char* key, long value) { Say(key, std::to_string(value)); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring action = argv[1];
  std::wstring account, description;
  Search search;
  std::wstring startCommand, goFile;
  bool hasAccount = false, hasDescription = false, uncheckRestart = false;
  DWORD timeout = 60000;
  for (int i = 2; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--call-name" && i + 1 < argc) {
      search.callName = argv[++i];
    } else if (a == L"--account" && i + 1 < argc) {
      account = argv[++i];
      hasAccount = true;
    } else if (a == L"--description" && i + 1 < argc) {
      description = argv[++i];
      hasDescription = true;
    } else if (a == L"--uncheck-restart") {
      uncheckRestart = true;
    } else if (a == L"--start" && i + 1 < argc) {
      startCommand = argv[++i];
    } else if (a == L"--go-file" && i + 1 < argc) {
      goFile = argv[++i];
    } else if (a == L"--out" && i + 1 < argc) {
      g_outPath = argv[++i];
    } else if (a == L"--timeout" && i + 1 < argc) {
      timeout = wcstoul(argv[++i], nullptr, 10);
    }
  }
  if (!startCommand.empty()) {
    STARTUPINFOW si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &startCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
      Print("started", 0);
      return 1;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  const DWORD start = GetTickCount();
  for (;;) {
    EnumWindows(&FindReportDialog, reinterpret_cast<LPARAM>(&search));
    if (search.found || GetTickCount() - start >= timeout) break;
    Sleep(100);
  }
  HWND dialog = search.found;
  Print("found", dialog ? 1 : 0);
  if (!dialog) return 1;
  // The first paint lays the controls out under the server's message; this returns
  // once the dialog's thread has painted.
  RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Print("caption", Text(dialog));
  HWND accountBox = GetDlgItem(dialog, 1003);
  Print("account_shown", IsWindowVisible(accountBox) ? 1 : 0);
  Print("account", Text(accountBox));
  Print("restart", static_cast<long>(SendMessageW(GetDlgItem(dialog, 1051), BM_GETCHECK, 0, 0)));
  Print("send", static_cast<long>(SendMessageW(GetDlgItem(dialog, 1050), BM_GETCHECK, 0, 0)));
  Print("send_enabled", IsWindowEnabled(GetDlgItem(dialog, 1050)) ? 1 : 0);
  if (action == L"wait") return 0;
  for (const DWORD since = GetTickCount(); !goFile.empty() && GetTickCount() - since < timeout;) {
    if (GetFileAttributesW(goFile.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(100);
  }

  if (hasAccount) Type(dialog, 1003, account);
  if (hasDescription) Type(dialog, 1053, description);
  if (uncheckRestart) SendMessageW(GetDlgItem(dialog, 1051), BM_CLICK, 0, 0);
  SendMessageW(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(dialog, IDOK)), TRUE);
  if (action == L"ok") {
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  } else if (action == L"cancel") {
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  } else {
    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
  for (const DWORD since = GetTickCount();
       IsWindow(dialog) && IsWindowVisible(dialog) && GetTickCount() - since < timeout;)
    Sleep(50);
  Print("closed", IsWindowVisible(dialog) ? 0 : 1);
  return IsWindowVisible(dialog) ? 1 : 0;
}
