#include "ui/report_dlg.h"

#include <windowsx.h>
#include <objbase.h>
#include <process.h>

#include <algorithm>
#include <memory>
#include <cwctype>
#include <vector>

#include "base/scoped_handle.h"
#include "encoding/text_convert.h"
#include "i18n/string_table.h"
#include "i18n/text_template.h"
#include "logging/log.h"
#include "logging/log_text.h"

namespace {

constexpr COLORREF kGreyText = RGB(128, 128, 128);
constexpr COLORREF kLinkText = RGB(47, 179, 227);

// Loaded without LR_SHARED, so the handle belongs to the caller; the destructor destroys the four
// that the dialog keeps.
HICON LoadIconImage(int id) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                       IMAGE_ICON, 0, 0, LR_DEFAULTCOLOR));
}

std::wstring WindowText(HWND window) {
  int length = GetWindowTextLengthW(window);
  if (length <= 0) return std::wstring();
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  int got = GetWindowTextW(window, &text[0], length + 1);
  // The length asked for first is only an upper bound, so the string is cut to what was really
  // copied, which also drops the room for the terminator.
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

}  // namespace

std::wstring CutUpdateMessage(const std::wstring& message) {
  if (message.size() <= kMaxUpdateMessageChars) return message;
  size_t keep = kMaxUpdateMessageChars;
  const wchar_t next = message[keep];
  if (next >= 0xDC00 && next <= 0xDFFF) --keep;
  return message.substr(0, keep);
}

int DrawWrappedText(HDC dc, const std::wstring& text, const RECT& rect, int lineHeight) {
  return DrawTextLines(dc, text, MeasureTextLines(dc, text, rect.right - rect.left), rect,
                       lineHeight);
}

// Only a reference to the services is kept, so they must outlive the dialog.
CReportDlg::CReportDlg(BOOL restartWish, ReportDlgServices& services)
    : bRestart(restartWish), services_(services) {}

// A handle may be null here, since OnInitDialog makes them and a dialog that was never shown has
// none.
CReportDlg::~CReportDlg() {
  if (hBoldFont) DeleteObject(hBoldFont);
  if (hImageList) ImageList_Destroy(hImageList);
  for (HICON icon : {hWindowIcon, hAppIcon, hArrowRight, hArrowDown})
    if (icon) DestroyIcon(icon);
}

void CReportDlg::OnInitDialog(WPARAM, LPARAM) {
  hWindowIcon = LoadIconImage(IDI_BR_APP);
  if (hWindowIcon)
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(hWindowIcon));
  SetSmallWindowIcon(m_hWnd, GetModuleHandleW(nullptr), IDI_BR_APP);
  // Must be settled before LayoutControls runs, which shows or hides the account box by it.
  bAskAccount = services_.Uin() == 0 && services_.IsNuvoExe();
  hBoldFont = CreateFontW(12, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, GB2312_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH, L"宋体");
  if (services_.AckReceived()) {
    ApplyServerConfig();
  } else {
    Log(BR_LOG_MODULE, L"CMD3 ACK还未返回，设置定时器定时查询返回结果");
    // Until the answer comes the window is laid out without the server's texts; OnTimer lays it
    // out again.
    SetTimer(m_hWnd, kAckTimer, kAckTimerMs, nullptr);
  }
  files_ = services_.Files();
  hImageList = FillFileList(m_hWnd, files_, services_.InternalMode());
  LayoutControls();
  CheckDlgButton(m_hWnd, IDC_BR_SEND, BST_CHECKED);
  CheckDlgButton(m_hWnd, IDC_BR_RESTART, bRestart ? BST_CHECKED : BST_UNCHECKED);
  const bool internal = services_.InternalMode();
  // In internal mode the box is disabled but stays checked, so OnOK still takes the send path, and
  // the timer that ends the crashed process is not started.
  EnableWindow(GetDlgItem(m_hWnd, IDC_BR_SEND), !internal);
  if (!internal) SetTimer(m_hWnd, kEndCrashTimer, kEndCrashTimerMs, nullptr);
  EnableWindow(GetDlgItem(m_hWnd, IDC_BR_REASON),
               IsDlgButtonChecked(m_hWnd, IDC_BR_SEND) == BST_CHECKED);
  hAppIcon = LoadIconImage(IDI_BR_REPORT);
  hArrowRight = LoadIconImage(IDI_BR_ARROW_RIGHT);
  hArrowDown = LoadIconImage(IDI_BR_ARROW_DOWN);
  SetTexts();
}

bool CReportDlg::ApplyServerConfig() {
  ServerConfig config = services_.ConfigCopy();
  if (config.nRet == 2) {
    Log(BR_LOG_MODULE, L"服务器返回配置信息出错(err:%lu)", 2UL);
    return false;
  }
  if (config.nRet == 0) bNeedDetail = TRUE;
  if (!config.updateMessage.empty()) {
    const std::wstring message = Utf8ToWide(config.updateMessage);
    strUpdateMsg = CutUpdateMessage(message);
    if (strUpdateMsg.size() < message.size())
      Log(BR_LOG_MODULE, L"update message of %lu characters cut to %lu",
          static_cast<unsigned long>(message.size()),
          static_cast<unsigned long>(strUpdateMsg.size()));
    MeasureUpdateMessage();
  }
  if (!config.updateCheckText.empty()) strUpdateCheck = Utf8ToWide(config.updateCheckText);
  if (!config.updateLink.empty()) strUpdateLink = Utf8ToWide(config.updateLink);
  return true;
}

// Where the message goes: below the apology, as wide as it. The layout moves
// controls only up and down, so the width never changes once the dialog is made.
RECT CReportDlg::MessageRect() const {
  RECT tip = {};
  GetWindowRect(GetDlgItem(m_hWnd, IDC_BR_TIP1), &tip);
  MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&tip), 2);
  return RECT{tip.left, tip.bottom + 6, tip.right, 15};
}

// Once, when the message arrives: its lines, and from them its height for the layout.
void CReportDlg::MeasureUpdateMessage() {
  msgLines_.clear();
  nMsgHeight = 0;
  HDC dc = GetDC(m_hWnd);
  if (!dc) {
    Log(BR_LOG_MODULE, L"GetDC failed, err=%lu", GetLastError());
    return;
  }
  HGDIOBJ oldFont = hBoldFont ? SelectObject(dc, hBoldFont) : nullptr;
  const RECT rect = MessageRect();
  msgLines_ = MeasureTextLines(dc, strUpdateMsg, rect.right - rect.left);
  if (oldFont) SelectObject(dc, oldFont);
  ReleaseDC(m_hWnd, dc);
  nMsgHeight = static_cast<int>(msgLines_.size()) * 8 + 6;
}

// Safe to repeat: positions are worked out afresh from the current flags and texts, so it runs at
// start, after the server's answer, after the message's first paint and when details are toggled.
void CReportDlg::LayoutControls() {
  ReportLayoutInput input;
  input.hasUpdateMsg = !strUpdateMsg.empty();
  input.hasUpdateCheck = !strUpdateCheck.empty();
  input.askAccount = bAskAccount != FALSE;
  input.showDetail = bShowDetail != FALSE;
  input.msgHeight = nMsgHeight;
  ReportLayout layout = ComputeReportLayout(input);

  for (const auto& place : layout.places) {
    HWND control = GetDlgItem(m_hWnd, place.id);
    if (!control) continue;
    if (!place.shown) {
      ShowWindow(control, SW_HIDE);
      continue;
    }
    RECT bounds;
    GetWindowRect(control, &bounds);
    // The left edge is kept from the template, in client pixels; only the top comes from the
    // layout.
    MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&bounds), 2);
    RECT units = {0, place.top, 0, place.top};
    MapDialogRect(m_hWnd, &units);
    // SWP_NOZORDER keeps the child order that SetTexts counts by, and SWP_SHOWWINDOW brings back a
    // control an earlier layout hid, such as the file list. Redrawing waits for the InvalidateRect
    // at the end.
    SetWindowPos(control, nullptr, bounds.left, units.top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  }
  if (!strUpdateCheck.empty()) SetDlgItemTextW(m_hWnd, IDC_BR_UPDATE_CHECK, strUpdateCheck.c_str());

  RECT height = {0, 0, 0, layout.clientHeight};
  MapDialogRect(m_hWnd, &height);
  RECT window, client;
  GetWindowRect(m_hWnd, &window);
  GetClientRect(m_hWnd, &client);
  // Adds caption and borders to the wanted client height: 300 wanted, with a window of 430 around
  // a client area of 400, gives 330.
  const int newHeight = height.bottom + (window.bottom - window.top) - (client.bottom - client.top);
  SetWindowPos(m_hWnd, nullptr, 0, 0, window.right - window.left, newHeight,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CReportDlg::SetTexts() {
  CTextTemplate vars;
  const std::wstring callName = services_.AppCallName();
  const std::wstring hash = services_.CrashHash();
  vars.SetVariable(L"AppCallName", callName.c_str());
  vars.SetVariable(L"CrashSignature", hash.c_str());

  // Texts go by the controls' place in the child-window order.
  static const struct { int pos; const wchar_t* key; } kTexts[] = {
      {1, L"BR_OK"},          {3, L"BR_TIP1"},         {6, L"BR_TIP2"},
      {7, L"BR_SEND"},        {8, L"BR_NUVOACOUNT"},   {9, L"BR_INPUTACCOUNT"},
      {10, L"BR_REASON"},     {11, L"BR_HASH1"},       {12, L"BR_HASH2"},
      {13, L"BR_ERROR_INFO"}, {16, L"BR_RESTART"},     {19, L"BR_PRIVACY_LICENSE"}};
  // Positions in the table count from 1 and go up to 19. An entry beyond the last child is
  // skipped, and the cap of 64 keeps the walk finite. Adding or reordering controls in the
  // template shifts the texts.
  std::vector<HWND> children;
  for (HWND child = GetWindow(m_hWnd, GW_CHILD); child && children.size() < 64;
       child = GetWindow(child, GW_HWNDNEXT))
    children.push_back(child);
  for (const auto& entry : kTexts) {
    if (static_cast<size_t>(entry.pos) > children.size()) continue;
    SetWindowTextW(children[entry.pos - 1], vars.Expand(GetString(entry.key)).c_str());
  }
  if (uint32_t uin = services_.Uin()) {
    wchar_t text[16];
    _snwprintf(text, 16, L"%lu", static_cast<unsigned long>(uin));
    text[15] = L'\0';
    SetDlgItemTextW(m_hWnd, IDC_BR_ACCOUNT, text);
    // Marks the number as real input: OnCommand will not clear it on focus, and OnOK sends it even
    // though the account box is hidden when the number is known.
    bAccountEdited = TRUE;
  }
  // Checked even while the layout hides the box, so OnOK tries the follow-up actions unless the
  // user has cleared it.
  CheckDlgButton(m_hWnd, IDC_BR_UPDATE_CHECK, BST_CHECKED);
  SetWindowTextW(m_hWnd, GetString(L"BR_APP_TITLE").c_str());
}

// Follows the dialog procedure's conventions: FALSE leaves a message unhandled, colour messages
// return the brush itself, and the result of WM_NOTIFY has to travel through DWLP_MSGRESULT
// because TRUE only says it was handled.
INT_PTR CReportDlg::ProcessMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      OnPaint();
      return TRUE;
    case WM_DRAWITEM:
      return OnDrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      return OnCtlColor(message, reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_TIMER:
      OnTimer(wParam);
      return TRUE;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header && header->idFrom == IDC_BR_FILE_LIST) {
        SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, OnNotify(header));
        return TRUE;
      }
      return FALSE;
    }
    case WM_CONTEXTMENU: {
      HWND list = GetDlgItem(m_hWnd, IDC_BR_FILE_LIST);
      if (reinterpret_cast<HWND>(wParam) != list) return FALSE;
      // These macros keep the sign, so a point on a monitor left of or above the primary one stays
      // negative.
      ShowFileMenu(m_hWnd, list, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void CReportDlg::OnPaint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(m_hWnd, &paint);
  if (dc && !msgLines_.empty()) {
    HGDIOBJ oldFont = hBoldFont ? SelectObject(dc, hBoldFont) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    DrawTextLines(dc, strUpdateMsg, msgLines_, MessageRect(), 15);
    if (oldFont) SelectObject(dc, oldFont);
  }
  EndPaint(m_hWnd, &paint);
}

BOOL CReportDlg::OnDrawItem(const DRAWITEMSTRUCT* item) {
  if (!item) return FALSE;
  const RECT& r = item->rcItem;
  if (item->CtlID == IDC_BR_PROGRAM_ICON) {
    // Centres a 35 by 38 image: an item from (0, 0) to (65, 68) puts it at (15, 15).
    if (hAppIcon)
      DrawIconEx(item->hDC, (r.left + r.right - 35) / 2, (r.top + r.bottom - 38) / 2, hAppIcon,
                 0, 0, 0, nullptr, DI_NORMAL);
    return TRUE;
  }
  if (item->CtlID == IDC_BR_ARROW) {
    HICON arrow = bShowDetail ? hArrowDown : hArrowRight;
    if (arrow)
      DrawIconEx(item->hDC, (r.right - r.left + 10) / 2, 5, arrow, 8, 8, 0, nullptr, DI_NORMAL);
    return TRUE;
  }
  return FALSE;
}

// The result is the background brush, or FALSE for the default colours. The brushes are stock or
// system ones and must not be deleted. A disabled edit box reports as a static, so the reason box
// loses its grey hint colour while sending is unticked.
INT_PTR CReportDlg::OnCtlColor(UINT message, HDC dc, HWND control) {
  const int id = GetDlgCtrlID(control);
  if (message == WM_CTLCOLORSTATIC) {
    if (id == IDC_BR_HASH_LABEL || id == IDC_BR_ERROR_INFO) {
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, id == IDC_BR_HASH_LABEL ? kGreyText : kLinkText);
      return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
    }
    if (id == IDC_BR_HASH) {
      SetTextColor(dc, kGreyText);
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
    }
    return FALSE;
  }
  if ((id == IDC_BR_REASON && !bReasonEdited) || (id == IDC_BR_ACCOUNT && !bAccountEdited)) {
    SetTextColor(dc, kGreyText);
    return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
  }
  return FALSE;
}

// The first timer fires once. The second keeps ticking until the answer is there, then stops
// whether or not the configuration could be used.
void CReportDlg::OnTimer(UINT_PTR id) {
  if (id == kEndCrashTimer) {
    services_.EndCrashProcess();
    KillTimer(m_hWnd, kEndCrashTimer);
  } else if (id == kAckTimer) {
    if (!services_.AckReceived()) return;
    if (ApplyServerConfig()) LayoutControls();
    KillTimer(m_hWnd, kAckTimer);
  }
}

LRESULT CReportDlg::OnNotify(const NMHDR* header) {
  HWND list = header->hwndFrom;
  switch (header->code) {
    case NM_DBLCLK:
      OpenFileItem(m_hWnd, list, reinterpret_cast<const NMITEMACTIVATE*>(header)->iItem);
      return 0;
    case LVN_KEYDOWN:
      // Looks at the live key states, where a negative value means the key is down, so Ctrl+C is
      // recognised by both keys being held.
      if (GetKeyState('C') < 0 && GetKeyState(VK_CONTROL) < 0) CopySelection(m_hWnd, files_);
      return 0;
    case LVN_BEGINDRAG:
      DragSelection(m_hWnd);
      return 0;
    default:
      return 0;
  }
}

void CReportDlg::OnCommand(UINT notifyCode, UINT id, HWND control) {
  switch (id) {
    case IDC_BR_ACCOUNT:
    case IDC_BR_REASON: {
      BOOL& edited = id == IDC_BR_ACCOUNT ? bAccountEdited : bReasonEdited;
      if (notifyCode == EN_SETFOCUS && !edited) {
        edited = TRUE;
        SetDlgItemTextW(m_hWnd, id, L"");
      } else if (notifyCode == EN_KILLFOCUS && TrimmedText(id).empty()) {
        edited = FALSE;
        SetDlgItemTextW(m_hWnd, id,
                        GetString(id == IDC_BR_ACCOUNT ? L"BR_INPUTACCOUNT" : L"BR_REASON").c_str());
      }
      return;
    }
    case IDC_BR_ERROR_INFO:
      if (notifyCode == STN_CLICKED) {
        bShowDetail = !bShowDetail;
        LayoutControls();
      }
      return;
    case IDC_BR_SEND:
      EnableWindow(GetDlgItem(m_hWnd, IDC_BR_REASON),
                   IsDlgButtonChecked(m_hWnd, IDC_BR_SEND) == BST_CHECKED);
      LayoutControls();
      return;
    case IDOK:
    case IDCANCEL:
      // The work after closing answers messages meanwhile; a second close (a key, the
      // close box) must not start it again.
      if (closing_) return;
      closing_ = true;
      if (id == IDOK)
        OnOK();
      else
        OnCancel();
      break;
    default:
      break;
  }
  CModalDlg::OnCommand(notifyCode, id, control);
}

// Serves both the blank test in OnCommand and the values OnOK sends, so the two agree on what
// counts as empty.
std::wstring CReportDlg::TrimmedText(int id) const {
  return br::TrimLogText(WindowText(GetDlgItem(m_hWnd, id)));
}

void CReportDlg::OnOK() {
  ShowWindow(m_hWnd, SW_HIDE);
  std::wstring account, description;
  if (bAccountEdited) account = TrimmedText(IDC_BR_ACCOUNT);
  if (bReasonEdited) description = TrimmedText(IDC_BR_REASON);
  bRestart = IsDlgButtonChecked(m_hWnd, IDC_BR_RESTART) == BST_CHECKED;
  const bool send = IsDlgButtonChecked(m_hWnd, IDC_BR_SEND) == BST_CHECKED;
  const bool followUp = IsDlgButtonChecked(m_hWnd, IDC_BR_UPDATE_CHECK) == BST_CHECKED;
  const bool needDetail = bNeedDetail != FALSE;
  // The upload and the user-action report are queued before any follow-up action: an
  // updater may end this process as soon as it starts.
  RunWhileAnswering([this, send, followUp, needDetail, description, account] {
    services_.Consent(send);
    if (send) services_.SendCMD4(description, account, needDetail);
    services_.SendCMD5(send ? 1 : 0);
    if (followUp && !services_.UpdateCrashApp() && !services_.DownloadAssitTools()) OpenUpdateLink();
  });
}

void CReportDlg::OnCancel() {
  ShowWindow(m_hWnd, SW_HIDE);
  RunWhileAnswering([this] {
    services_.Consent(false);
    services_.SendCMD5(0);
  });
}

namespace {

unsigned __stdcall AfterCloseWorkProc(void* raw) {
  std::unique_ptr<std::shared_ptr<std::function<void()>>> owned(
      static_cast<std::shared_ptr<std::function<void()>>*>(raw));
  // The browser is opened through the shell, which wants COM on its thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  (**owned)();
  if (SUCCEEDED(com)) CoUninitialize();
  return 0;
}

}  // namespace

void CReportDlg::RunWhileAnswering(std::function<void()> work) {
  // The work owns what it reads; the dialog object outlives it (the wait below ends
  // before the dialog returns, or the process ends with it).
  auto job = std::make_shared<std::function<void()>>(std::move(work));
  auto* arg = new std::shared_ptr<std::function<void()>>(job);
  br::ScopedKernelHandle thread(reinterpret_cast<HANDLE>(_beginthreadex(
      nullptr, 0,
      AfterCloseWorkProc, arg, 0, nullptr)));
  if (!thread) {
    delete arg;
    Log(BR_LOG_MODULE, L"cannot start the work after the dialog, running it here");
    (*job)();
    return;
  }
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const ULONGLONG waited = GetTickCount64() - start;
    if (waited >= kAfterCloseWorkLimitMs) {
      Log(BR_LOG_MODULE, L"the work after the dialog runs past %lu ms, not waiting any longer",
          kAfterCloseWorkLimitMs);
      return;
    }
    HANDLE handle = thread.get();
    DWORD r = MsgWaitForMultipleObjects(1, &handle, FALSE,
                                        static_cast<DWORD>(kAfterCloseWorkLimitMs - waited), QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      if (!IsDialogMessageW(m_hWnd, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  }
}

void CReportDlg::OpenUpdateLink() {
  if (!strUpdateLink.empty()) services_.OpenUrlWithDefBrowser(strUpdateLink);
}
