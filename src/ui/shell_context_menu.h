// The shell's own context menu over report files of one folder.
//
// While the menu is open, the owner window is subclassed (SetWindowSubclass, the menu
// object as reference data) so the shell's owner-drawn items and submenus get their
// messages. Main thread, one menu at a time.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

class CShellContextMenu {
 public:
  // Command ids the shell's items are given.
  static constexpr UINT kFirstCommand = 100;
  static constexpr UINT kLastCommand = 10000;

  // The menu of `firstPath` and of `furtherNames`, file names in the first file's
  // folder. A file the shell cannot parse is left out; when the first cannot be
  // parsed there is no shell menu (an empty one is shown).
  CShellContextMenu(HWND owner, const std::wstring& firstPath,
                    const std::vector<std::wstring>& furtherNames);
  virtual ~CShellContextMenu();
  CShellContextMenu(const CShellContextMenu&) = delete;
  CShellContextMenu& operator=(const CShellContextMenu&) = delete;

  // Shows the menu at (x, y) (screen) for `window` and runs the chosen command:
  // InvokeCommand's result for a shell command, else OnOwnCommand's; E_FAIL when no
  // menu could be made.
  HRESULT TrackMenu(int x, int y, HWND window);

  bool HasShellMenu() const { return menu3_ != nullptr; }

 protected:
  virtual void OnAfterQuery(HMENU menu) {}
  // Commands outside the shell's range, 0 (dismissed) included.
  virtual HRESULT OnOwnCommand(UINT command, HWND window) { return E_UNEXPECTED; }

 private:
  static LRESULT CALLBACK MenuHookProc(HWND hwnd, UINT message, WPARAM wParam,
                                       LPARAM lParam, UINT_PTR id, DWORD_PTR refData);

  IContextMenu3* menu3_ = nullptr;
  std::wstring firstPath_;
};
