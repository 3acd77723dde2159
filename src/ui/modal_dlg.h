// The modal-dialog base of the reporter's dialogs.
//
// A derived class supplies OnInitDialog and ProcessMessage; DoModal runs the dialog
// from a template of the program's resources. The object is bound to its window
// through the window's own user slot (DWLP_USER, set at WM_INITDIALOG and cleared when
// the window goes), so no generated code is needed to find the object. Main thread
// only; one DoModal at a time per object.
#pragma once

#include <windows.h>

// Sets the caption's small icon from icon `id` of `module` at the system's small-icon
// size. Without it the system picks one for the caption by itself, which need not be
// the program's. Shared image: nothing to free. Does nothing when the icon is missing.
void SetSmallWindowIcon(HWND hwnd, HINSTANCE module, UINT id);

class CModalDlg {
 public:
  CModalDlg() = default;
  virtual ~CModalDlg() = default;
  CModalDlg(const CModalDlg&) = delete;
  CModalDlg& operator=(const CModalDlg&) = delete;

  // Runs the dialog of template `templateId` from `instance` (0: the program's own
  // module) and returns the value given to EndDialog, or -1 (one log line) when the
  // dialog could not be created.
  INT_PTR DoModal(UINT templateId, HWND parent = nullptr, HINSTANCE instance = nullptr);

 protected:
  // Every message but WM_INITDIALOG and WM_COMMAND; the result is the dialog
  // procedure's (0 = not handled).
  virtual INT_PTR ProcessMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual void OnInitDialog(WPARAM wParam, LPARAM lParam) = 0;
  // Ends the dialog with IDOK or IDCANCEL as its result; other ids do nothing.
  virtual void OnCommand(UINT notifyCode, UINT id, HWND control);

  HWND m_hWnd = nullptr;

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                     LPARAM lParam);
  INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
};
