/*
 * Builds the shell's menu for a set of files, shows it and runs the choice. The constructor turns
 * the names into item ids and keeps one IContextMenu3, or null if a step fails. TrackMenu fills a
 * popup from it, subclasses the window so that MenuHookProc can pass menu messages on while the
 * popup is open, then sends the chosen id to the shell or to OnOwnCommand.
 */
#include "ui/shell_context_menu.h"

#include <commctrl.h>

#include <algorithm>

namespace {

constexpr UINT_PTR kMenuHookId = 0x4d48;  // any id unique among the window's subclasses

}  // namespace

CShellContextMenu::CShellContextMenu(HWND owner, const std::wstring& firstPath,
                                     const std::vector<std::wstring>& furtherNames)
    : firstPath_(firstPath) {
  // The shell's parser takes backslashes only, so paths written with forward slashes are
  // converted.
  std::replace(firstPath_.begin(), firstPath_.end(), L'/', L'\\');

  IShellFolder* desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop)) || !desktop) return;
  PIDLIST_ABSOLUTE absolute = nullptr;
  std::wstring parseName = firstPath_;  // ParseDisplayName wants a writable buffer
  HRESULT hr = desktop->ParseDisplayName(owner, nullptr, &parseName[0], nullptr,
                                         reinterpret_cast<PIDLIST_RELATIVE*>(&absolute),
                                         nullptr);
  IShellFolder* parent = nullptr;
  PCUITEMID_CHILD child = nullptr;
  if (SUCCEEDED(hr) && absolute)
    hr = SHBindToParent(absolute, IID_IShellFolder, reinterpret_cast<void**>(&parent), &child);
  if (SUCCEEDED(hr) && parent && child) {
    // The first entry points into `absolute` and the others into `parsed`, so both must stay
    // allocated until GetUIObjectOf has returned. They are freed only after that.
    std::vector<PCUITEMID_CHILD> items{child};
    std::vector<PIDLIST_RELATIVE> parsed;
    for (const auto& name : furtherNames) {
      std::wstring buffer = name;
      PIDLIST_RELATIVE item = nullptr;
      if (buffer.empty()) continue;
      if (SUCCEEDED(parent->ParseDisplayName(owner, nullptr, &buffer[0], nullptr, &item,
                                             nullptr)) && item) {
        parsed.push_back(item);
        items.push_back(reinterpret_cast<PCUITEMID_CHILD>(item));
      }
    }
    IContextMenu* menu = nullptr;
    if (SUCCEEDED(parent->GetUIObjectOf(owner, static_cast<UINT>(items.size()), items.data(),
                                        IID_IContextMenu, nullptr,
                                        reinterpret_cast<void**>(&menu))) && menu) {
      menu->QueryInterface(IID_IContextMenu3, reinterpret_cast<void**>(&menu3_));
      // The queried interface holds its own reference, which the destructor gives back.
      menu->Release();
    }
    for (PIDLIST_RELATIVE item : parsed) CoTaskMemFree(item);
  }
  if (parent) parent->Release();
  if (absolute) CoTaskMemFree(absolute);
  desktop->Release();
}

CShellContextMenu::~CShellContextMenu() {
  if (menu3_) menu3_->Release();
}

LRESULT CALLBACK CShellContextMenu::MenuHookProc(HWND hwnd, UINT message, WPARAM wParam,
                                                 LPARAM lParam, UINT_PTR,
                                                 DWORD_PTR refData) {
  auto* self = reinterpret_cast<CShellContextMenu*>(refData);
  IContextMenu3* menu = self ? self->menu3_ : nullptr;
  if (menu) {
    switch (message) {
      case WM_DRAWITEM:
      case WM_MEASUREITEM:
        // Zero means the message comes from a menu; any other value names an owner-drawn control,
        // whose message must go on to the window.
        if (wParam == 0) {
          menu->HandleMenuMsg(message, wParam, lParam);
          return TRUE;
        }
        break;
      case WM_INITMENUPOPUP:
        menu->HandleMenuMsg(message, wParam, lParam);
        return 0;
      case WM_MENUCHAR: {
        LRESULT result = 0;
        // HandleMenuMsg has no way to return a value, and WM_MENUCHAR needs one to tell the menu
        // what the key did.
        menu->HandleMenuMsg2(message, wParam, lParam, &result);
        return result;
      }
      default:
        break;
    }
  }
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

HRESULT CShellContextMenu::TrackMenu(int x, int y, HWND window) {
  HMENU popup = CreatePopupMenu();
  if (!popup) return E_FAIL;
  if (menu3_) {
    menu3_->QueryContextMenu(popup, static_cast<UINT>(GetMenuItemCount(popup)), kFirstCommand,
                             kLastCommand, CMF_NORMAL);
  }
  // Called even without a shell menu, so a derived class can still add items. Their ids must lie
  // outside 100 to 10000, or they would be run as shell commands.
  OnAfterQuery(popup);

  DWORD process = 0;
  // A window can be subclassed only from the thread that owns it, so for other windows the menu is
  // shown without the hook.
  const bool ours = window && GetWindowThreadProcessId(window, &process) == GetCurrentThreadId() &&
                    process == GetCurrentProcessId();
  const bool hooked = menu3_ && ours &&
                      SetWindowSubclass(window, &CShellContextMenu::MenuHookProc, kMenuHookId,
                                        reinterpret_cast<DWORD_PTR>(this));
  UINT command = static_cast<UINT>(
      TrackPopupMenu(popup, TPM_RETURNCMD, x, y, 0, window, nullptr));
  // The hook carries `this` as reference data, so it must be gone before the object can be.
  if (hooked) RemoveWindowSubclass(window, &CShellContextMenu::MenuHookProc, kMenuHookId);
  DestroyMenu(popup);

  if (menu3_ && command >= kFirstCommand && command <= kLastCommand) {
    CMINVOKECOMMANDINFO info = {};
    info.cbSize = sizeof(info);
    // The shell expects the offset from the first id it was given: command 117 becomes verb 17.
    info.lpVerb = MAKEINTRESOURCEA(command - kFirstCommand);
    info.nShow = SW_SHOWNORMAL;
    return menu3_->InvokeCommand(&info);
  }
  return OnOwnCommand(command, window);
}
