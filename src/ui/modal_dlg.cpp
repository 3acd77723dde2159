/*
 * Runs modal dialogs and routes their window messages to virtual methods of a C++ object. DoModal
 * passes the object's address as the creation parameter, DialogProc stores it in the window at
 * WM_INITDIALOG, and Dispatch then picks the handler for each message.
 */
#include "ui/modal_dlg.h"

#include "logging/log.h"

void SetSmallWindowIcon(HWND hwnd, HINSTANCE module, UINT id) {
  HANDLE icon = LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                           GetSystemMetrics(SM_CYSMICON), LR_SHARED);
  if (icon) SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

INT_PTR CModalDlg::DoModal(UINT templateId, HWND parent, HINSTANCE instance) {
  if (!instance) instance = GetModuleHandleW(nullptr);
  INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(templateId), parent,
                                   &CModalDlg::DialogProc, reinterpret_cast<LPARAM>(this));
  if (result == -1) {
    Log(BR_LOG_MODULE, L"DialogBoxParam(%u) failed (%lu)", templateId, GetLastError());
  }
  // DialogBoxParamW returns after the window is gone, so the stale handle is dropped.
  m_hWnd = nullptr;
  return result;
}

void CModalDlg::OnCommand(UINT notifyCode, UINT id, HWND control) {
  if (id == IDOK || id == IDCANCEL) EndDialog(m_hWnd, static_cast<INT_PTR>(id));
}

INT_PTR CALLBACK CModalDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                       LPARAM lParam) {
  // Messages before WM_INITDIALOG (WM_SETFONT) have no object yet and go to the
  // system's dialog handling.
  if (message == WM_INITDIALOG) SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
  auto* self = reinterpret_cast<CModalDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (!self) return 0;
  self->m_hWnd = hwnd;
  INT_PTR result = self->Dispatch(message, wParam, lParam);
  // Cleared only after Dispatch, so the object still sees this message but none that might follow.
  if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, DWLP_USER, 0);
  return result;
}

// WM_COMMAND is reported as handled whatever its id, and ProcessMessage never receives it; a
// derived class has to override OnCommand to react to other controls.
INT_PTR CModalDlg::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(wParam, lParam);
      return TRUE;
    case WM_COMMAND:
      OnCommand(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam));
      return TRUE;
    default:
      return ProcessMessage(message, wParam, lParam);
  }
}
