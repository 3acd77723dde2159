/*
 * Shows report files in a list view and lets the user open, copy, drag or right-click them.
 * FillFileList has to run first: it hangs a ListData on the list through a window subclass, and
 * AddFileItem refuses to work without it. Each item's lParam points into a path buffer owned by
 * that ListData, and every action gets its path back through FileItemPath. Copying, dragging and
 * the menu start from SelectedItems.
 */
#include "ui/file_list.h"

#include <shellapi.h>

#include <memory>
#include <vector>

#include "logging/log.h"
#include "resources/resource.h"
#include "ui/file_drop.h"
#include "ui/shell_context_menu.h"

namespace {

constexpr UINT_PTR kListSubclassId = 1;

// What the subclass keeps for the list: the items' path buffers.
struct ListData {
  std::vector<std::unique_ptr<wchar_t[]>> paths;
};

// The subclass must come off before the window is gone, and the buffers are deleted only after the
// list has handled its own destruction, because until then its items still hold pointers into
// them.
LRESULT CALLBACK ListViewProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              UINT_PTR id, DWORD_PTR refData) {
  // The list's own tooltips would cover the items; keep them from showing.
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lParam)->code == TTN_SHOW) return 0;
  if (message == WM_NCDESTROY) {
    RemoveWindowSubclass(hwnd, &ListViewProc, id);
    LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
    delete reinterpret_cast<ListData*>(refData);
    return result;
  }
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

// Yields null when the list does not carry this subclass, which is how AddFileItem recognises a
// list that FillFileList did not prepare.
ListData* DataOf(HWND list) {
  DWORD_PTR data = 0;
  if (!GetWindowSubclass(list, &ListViewProc, kListSubclassId, &data)) return nullptr;
  return reinterpret_cast<ListData*>(data);
}

// SHGFI_USEFILEATTRIBUTES makes the shell choose the icon by extension alone, so the named file
// need not exist. The image list keeps its own copy, so the icon handle is destroyed here.
void AddShellIcon(HIMAGELIST images, const wchar_t* name) {
  SHFILEINFOW info = {};
  if (SHGetFileInfoW(name, FILE_ATTRIBUTE_NORMAL, &info, sizeof(info),
                     SHGFI_ICON | SHGFI_USEFILEATTRIBUTES) && info.hIcon) {
    ImageList_AddIcon(images, info.hIcon);
    DestroyIcon(info.hIcon);
  }
}

// Cuts at the last slash and then at the last backslash of what remains, so mixed separators work:
// "C:/a\b.txt" becomes "a\b.txt" and then "b.txt".
std::wstring LastComponent(const std::wstring& path) {
  std::wstring name = path;
  size_t slash = name.rfind(L'/');
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  size_t backslash = name.rfind(L'\\');
  if (backslash != std::wstring::npos) name = name.substr(backslash + 1);
  return name;
}

// Ignores case. The length test comes first because the subtraction would wrap for a text shorter
// than the suffix. "x\fmd5.TXT" has 10 characters and "FMD5.txt" 8, so the comparison starts at
// offset 2.
bool EndsWith(const std::wstring& text, const wchar_t* suffix) {
  size_t n = wcslen(suffix);
  return text.size() >= n && _wcsicmp(text.c_str() + text.size() - n, suffix) == 0;
}

bool FileExists(const std::wstring& path) {
  return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<int> SelectedItems(HWND list) {
  std::vector<int> items;
  // Starting from -1 makes the search include item 0; each answer is then the starting point of
  // the next search, so the result is in list order.
  int item = -1;
  while ((item = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, item,
                                               LVNI_SELECTED))) != -1) {
    items.push_back(item);
    if (items.size() > 64) break;  // the list holds four; never loop on a broken answer
  }
  return items;
}

}  // namespace

HIMAGELIST FillFileList(HWND dialog, const ReportFileSet& files, bool internalMode) {
  HWND list = GetDlgItem(dialog, IDC_BR_FILE_LIST);
  if (!list) return nullptr;
  auto* data = new ListData();
  // Ownership of data passes to the subclass only when this succeeds; on failure no WM_NCDESTROY
  // handler would ever free it.
  if (!SetWindowSubclass(list, &ListViewProc, kListSubclassId,
                         reinterpret_cast<DWORD_PTR>(data))) {
    delete data;
    return nullptr;
  }

  HIMAGELIST images = ImageList_Create(32, 32, ILC_COLOR32 | ILC_MASK, 1, 1);
  if (images) {
    // The order of these calls sets the image indexes that the AddFileItem calls below pass, so
    // change both together.
    AddShellIcon(images, L"file.txt");
    AddShellIcon(images, L"file.dmp");
    AddShellIcon(images, L"file.zlg");
  }
  LVCOLUMNW column = {};
  column.mask = LVCF_TEXT;
  column.pszText = const_cast<wchar_t*>(L"name");
  SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  if (images) SendMessageW(list, LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(images));

  // The text report and the full dump are listed without a check on disk; the manifest and the
  // middle dump need both the expected name ending and an existing file.
  AddFileItem(files.txtFile, list, 0);
  if (EndsWith(files.manifestFile, L"FMD5.txt") && FileExists(files.manifestFile))
    AddFileItem(files.manifestFile, list, 0);
  if (EndsWith(files.midDumpFile, L"MidDump.dmp") && FileExists(files.midDumpFile))
    AddFileItem(files.midDumpFile, list, 1);
  if (internalMode) AddFileItem(files.fullDumpFile, list, 1);
  return images;
}

bool AddFileItem(const std::wstring& path, HWND list, int image) {
  if (path.empty()) return false;
  ListData* data = DataOf(list);
  if (!data) return false;
  // A path of exactly 260 characters still fits, since the buffer has 261 zeroed elements and the
  // last one stays as terminator; 261 characters are refused.
  if (path.size() > kFileItemPathChars) {
    Log(BR_LOG_MODULE, L"report file path too long for the list: %s", path.c_str());
    return false;
  }
  std::unique_ptr<wchar_t[]> buffer(new wchar_t[kFileItemPathChars + 1]());
  wmemcpy(buffer.get(), path.c_str(), path.size());
  std::wstring name = LastComponent(path);

  LVITEMW item = {};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  item.iItem = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  item.pszText = &name[0];
  item.iImage = image;
  // The item stores the bare heap address. Moving the unique_ptr into the vector, or the vector
  // growing, does not move the buffer, so the address stays valid. If the insertion fails, the
  // buffer is freed on return.
  item.lParam = reinterpret_cast<LPARAM>(buffer.get());
  int index = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0,
                                            reinterpret_cast<LPARAM>(&item)));
  if (index == -1) return false;
  data->paths.push_back(std::move(buffer));
  return true;
}

std::wstring FileItemPath(HWND list, int item) {
  if (item < 0) return std::wstring();
  LVITEMW query = {};
  query.mask = LVIF_PARAM;
  query.iItem = item;
  if (!SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&query)) || !query.lParam)
    return std::wstring();
  return reinterpret_cast<const wchar_t*>(query.lParam);
}

void OpenFileItem(HWND dialog, HWND list, int item) {
  std::wstring path = FileItemPath(list, item);
  if (path.empty()) return;
  ShellExecuteW(dialog, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool CopySelection(HWND dialog, const ReportFileSet& files) {
  HWND list = GetDlgItem(dialog, IDC_BR_FILE_LIST);
  if (!list) return false;
  std::vector<int> selected = SelectedItems(list);
  if (selected.empty()) return false;

  // The array order is the order on the clipboard. hostLogCopy may create a file, so it is called
  // only once a selection is known to exist.
  const std::wstring candidates[] = {
      files.txtFile,      files.manifestFile,
      files.miniDumpFile, files.fullDumpFile,
      files.hostLogCopy ? files.hostLogCopy() : std::wstring(),
      files.midDumpFile};
  bool marked[6] = {};
  bool any = false;
  // Marking candidates instead of collecting paths makes the result independent of the selection
  // order. Paths are compared without regard to case.
  for (int item : selected) {
    std::wstring path = FileItemPath(list, item);
    if (path.empty()) continue;
    for (int i = 0; i < 6; ++i) {
      if (!candidates[i].empty() && _wcsicmp(candidates[i].c_str(), path.c_str()) == 0) {
        marked[i] = true;
        any = true;
      }
    }
  }
  if (!any) return false;

  bool ok = false;
  UINT effectFormat = RegisterClipboardFormatW(L"Preferred DropEffect");
  HGLOBAL effect = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE | GMEM_ZEROINIT, sizeof(DWORD));
  HGLOBAL drop = nullptr;
  if (!effect) {
    Log(BR_LOG_MODULE, L"GlobalAlloc 1 fail, err %lu", GetLastError());
  } else {
    if (auto* value = static_cast<DWORD*>(GlobalLock(effect))) {
      *value = DROPEFFECT_COPY;
      GlobalUnlock(effect);
    }
    // Adds up all six candidates, marked or not, so the size covers the characters of whichever
    // are chosen; a 10-character path adds 20 bytes.
    size_t bytes = 52;
    std::vector<std::wstring> paths;
    for (int i = 0; i < 6; ++i) {
      bytes += candidates[i].size() * sizeof(wchar_t);
      if (marked[i]) paths.push_back(candidates[i]);
    }
    drop = BuildHdropBlock(paths, bytes);
    if (!drop) {
      Log(BR_LOG_MODULE, L"GlobalAlloc 2 fail, err %lu", GetLastError());
    } else if (!OpenClipboard(dialog)) {
      Log(BR_LOG_MODULE, L"OpenClipboard fail, err %lu", GetLastError());
    } else {
      // Emptying makes the dialog's window the clipboard owner, which has to happen before any
      // data is set.
      EmptyClipboard();
      // A block the clipboard did not take stays ours to free.
      if (SetClipboardData(CF_HDROP, drop)) drop = nullptr;
      if (SetClipboardData(effectFormat, effect)) effect = nullptr;
      CloseClipboard();
      // Both handles are null only if the clipboard took both blocks; if it took just one, the
      // copy counts as failed and the other block is freed below.
      ok = !drop && !effect;
    }
  }
  Log(BR_LOG_MODULE, L"On Copy %d", ok ? 1 : 0);
  if (drop) GlobalFree(drop);
  if (effect) GlobalFree(effect);
  return ok;
}

void DragSelection(HWND dialog) {
  HWND list = GetDlgItem(dialog, IDC_BR_FILE_LIST);
  if (!list) return;
  auto* source = new CFileDropSource();
  auto* data = new CFileDataObject();
  for (int item : SelectedItems(list)) {
    std::wstring path = FileItemPath(list, item);
    if (!path.empty()) data->AddFile(path.c_str());
  }
  // DoDragDrop returns only when the drag has ended, so both objects can be released right after
  // it; with no files the drag is skipped but the releases still run.
  if (data->FileCount() > 0) {
    DWORD effect = 0;
    DoDragDrop(data, source, DROPEFFECT_COPY, &effect);
  }
  data->Release();
  source->Release();
}

void ShowFileMenu(HWND dialog, HWND list, int x, int y) {
  // One coordinate of -1 is enough to replace both.
  if (x == -1 || y == -1) {
    POINT origin = {0, 0};
    ClientToScreen(list, &origin);
    x = origin.x;
    y = origin.y;
  }
  std::wstring first;
  std::vector<std::wstring> further;
  for (int item : SelectedItems(list)) {
    std::wstring path = FileItemPath(list, item);
    // The first selected item with a path keeps it in full and the later ones are cut to their
    // names: C:\r\a.txt and C:\r\b.dmp give "C:\r\a.txt" and "b.dmp".
    if (first.empty()) {
      if (path.empty()) continue;
      first = path;
    } else {
      size_t slash = path.rfind(L'\\');
      further.push_back(slash == std::wstring::npos ? path : path.substr(slash + 1));
    }
  }
  if (first.empty()) return;
  CShellContextMenu menu(dialog, first, further);
  menu.TrackMenu(x, y, dialog);
}
