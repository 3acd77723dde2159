#include "ui/message_dlg.h"

#include "analysis/crash_artefacts.h"
#include "i18n/string_table.h"
#include "logging/log.h"
#include "resources/resource.h"

namespace {

// Size of the icon control in pixels, whatever the dialog font makes of the template.
constexpr int kIconBoxPixels = 64;
// Where the strip goes: right of the icon, under the text.
constexpr int kStripX = 75;
constexpr int kStripGapBelowText = 10;
constexpr int kStripNarrower = 5;

}  // namespace

CMessageDlg::CMessageDlg(const wchar_t* text, WorkStarter starter)
    : strText_(text ? text : L""), starter_(std::move(starter)) {
  if (!starter_) starter_ = [](HWND window) { return StartFullDumpThread(window); };
}

CMessageDlg::~CMessageDlg() {
  // The animation thread draws into the (gone) window and reads the image: it stops
  // before anything else goes.
  pAnimator_.reset();
  if (hIcon_) DestroyIcon(hIcon_);
}

INT_PTR CMessageDlg::DoModal(HMODULE resources) {
  resources_ = resources ? resources : GetModuleHandleW(nullptr);
  return CModalDlg::DoModal(IDD_MESSAGE, nullptr, resources_);
}

void CMessageDlg::OnInitDialog(WPARAM, LPARAM) {
  if (HICON big = LoadIconW(resources_, MAKEINTRESOURCEW(IDI_BR_APP)))
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SetSmallWindowIcon(m_hWnd, resources_, IDI_BR_APP);

  SetWindowTextW(m_hWnd, GetString(L"BR_APP_TITLE").c_str());
  SetDlgItemTextW(m_hWnd, IDOK, GetString(L"BR_YES").c_str());
  SetDlgItemTextW(m_hWnd, IDCANCEL, GetString(L"BR_NO").c_str());
  SetDlgItemTextW(m_hWnd, IDC_BR_MESSAGE_TEXT, strText_.c_str());

  SetWindowPos(GetDlgItem(m_hWnd, IDC_BR_MESSAGE_ICON), nullptr, 0, 0, kIconBoxPixels,
               kIconBoxPixels, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  hIcon_ = static_cast<HICON>(LoadImageW(resources_, MAKEINTRESOURCEW(IDI_BR_MESSAGE),
                                         IMAGE_ICON, 0, 0, LR_DEFAULTCOLOR));
  if (!hIcon_) Log(BR_LOG_MODULE, L"message dialog: icon %d not loaded", IDI_BR_MESSAGE);

  ShowWindow(GetDlgItem(m_hWnd, IDOK), SW_HIDE);
  ShowWindow(GetDlgItem(m_hWnd, IDCANCEL), SW_HIDE);

  pAnimator_ = std::make_unique<CGifAnimator>(resources_);
  RECT text = {};
  GetClientRect(GetDlgItem(m_hWnd, IDC_BR_MESSAGE_TEXT), &text);
  pAnimator_->Start(m_hWnd, kStripX, (text.bottom - text.top) + kStripGapBelowText,
                    (text.right - text.left) - kStripNarrower);

  // Kept rather than closed at once: the caller joins the dump before the process
  // ends, also when the user closed this window early.
  workThread_.reset(starter_(m_hWnd));
}

INT_PTR CMessageDlg::ProcessMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_DRAWITEM || wParam != IDC_BR_MESSAGE_ICON) return 0;
  const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
  if (hIcon_) {
    // Centred by the rule the report dialog uses for its 35 x 38 icon.
    const RECT& r = item->rcItem;
    DrawIconEx(item->hDC, (r.left + r.right - 35) / 2, (r.top + r.bottom - 38) / 2, hIcon_, 0, 0,
               0, nullptr, DI_NORMAL);
  }
  return TRUE;
}
