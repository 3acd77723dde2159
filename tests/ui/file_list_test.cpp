// The report dialog's file list: the items by condition, Ctrl+C read back by another
// process, and the shell's context menu over two report files.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "resources/resource.h"
#include "support/test_util.h"
#include "ui/dialog_driver.h"
#include "ui/file_list.h"
#include "ui/shell_context_menu.h"

using namespace ui_test;

namespace {

// Drag-and-drop and the shell's clipboard copy need OLE on the dialog's thread, as
// the reporter's entry sets it up.
struct OleOnMainThread {
  // The object is a global, so OLE starts before main, on the same thread that later runs the
  // tests, and ends at exit.
  OleOnMainThread() { OleInitialize(nullptr); }
  ~OleOnMainThread() { OleUninitialize(); }
} ole;

// The paths in files are filled in for every kind of file, but only some of those files exist on
// disk. A test can therefore tell items listed because the file is there from items listed
// regardless.
struct ReportFolder {
  std::wstring dir = br_test::MakeTempSubdir(L"report");
  ReportFileSet files;
  int hostLogAsked = 0;

  // The text report, the small dump and host.zlg are written every time; the flags decide only
  // about the other three.
  ReportFolder(bool manifest, bool midDump, bool fullDump) {
    files.txtFile = dir + L"host19af.txt";
    files.manifestFile = dir + L"host19afFMD5.txt";
    files.miniDumpFile = dir + L"host19af.dmp";
    files.midDumpFile = dir + L"host19afMidDump.dmp";
    files.fullDumpFile = dir + L"host19afFullDump.dmp";
    // The lambda holds a pointer to this folder, so the folder must stay in place and outlive any
    // copy of files. The tests declare it before the services and the dialog, which are destroyed
    // first.
    files.hostLogCopy = [this] {
      ++hostLogAsked;
      return dir + L"host.zlg";
    };
    br_test::WriteFileBytes(files.txtFile, "report");
    br_test::WriteFileBytes(files.miniDumpFile, "MDMP");
    br_test::WriteFileBytes(dir + L"host.zlg", "log");
    if (manifest) br_test::WriteFileBytes(files.manifestFile, "md5");
    if (midDump) br_test::WriteFileBytes(files.midDumpFile, "MDMP");
    if (fullDump) br_test::WriteFileBytes(files.fullDumpFile, "MDMP");
  }
};

std::vector<std::wstring> ItemTexts(HWND list) {
  std::vector<std::wstring> texts;
  int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    wchar_t text[MAX_PATH] = {};
    LVITEMW item = {};
    item.iSubItem = 0;
    item.pszText = text;
    item.cchTextMax = MAX_PATH;
    // The item's index travels in wParam; the structure supplies only the column and the buffer to
    // fill.
    SendMessageW(list, LVM_GETITEMTEXTW, i, reinterpret_cast<LPARAM>(&item));
    texts.push_back(text);
  }
  return texts;
}

// The small dump exists in every case yet appears in no expected list, so the cases also pin down
// that it is not shown.
TEST(FileList, ItemsByCondition) {
  struct Case {
    const char* name;
    bool manifest, midDump, internal;
    std::vector<std::wstring> items;
  } cases[] = {
      {"only the text report", false, false, false, {L"host19af.txt"}},
      {"manifest and middle dump", true, true, false,
       {L"host19af.txt", L"host19afFMD5.txt", L"host19afMidDump.dmp"}},
      // Internal mode lists the full dump without looking for it.
      {"internal mode", false, true, true, {L"host19af.txt", L"host19afMidDump.dmp",
                                            L"host19afFullDump.dmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full dump is never created here, which is what makes the third case meaningful: its item
    // must come from internal mode alone.
    ReportFolder folder(c.manifest, c.midDump, false);
    FakeServices services;
    services.uin = 9;
    services.files = folder.files;
    services.internal = c.internal;
    CReportDlg dialog(TRUE, services);
    RunDialog(dialog, [&](HWND d) {
      HWND list = GetDlgItem(d, IDC_BR_FILE_LIST);
      EXPECT_EQ(ItemTexts(list), c.items);
      EXPECT_EQ(FileItemPath(list, 0), folder.files.txtFile);
      // One past the last item, for example index 1 in a list of one, must give an empty path.
      EXPECT_EQ(FileItemPath(list, static_cast<int>(c.items.size())), L"");
      EXPECT_TRUE(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_NORMAL, 0));
      PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
    });
  }
}

TEST(FileList, AddFileItemRefusesEmptyAndOverlongPaths) {
  FakeServices services;
  services.uin = 9;
  CReportDlg dialog(TRUE, services);
  RunDialog(dialog, [&](HWND d) {
    HWND list = GetDlgItem(d, IDC_BR_FILE_LIST);
    EXPECT_FALSE(AddFileItem(L"", list, 0));
    // With the drive prefix this is 303 characters, more than MAX_PATH (260).
    EXPECT_FALSE(AddFileItem(L"C:\\" + std::wstring(300, L'x'), list, 0));
    EXPECT_TRUE(AddFileItem(L"C:/temp/with/slashes.txt", list, 0));
    // Exactly one item shows that the two refused calls added nothing. The accepted path has
    // forward slashes, and its last part still becomes the text.
    EXPECT_EQ(ItemTexts(list), std::vector<std::wstring>{L"slashes.txt"});
    PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
  });
}

std::map<std::string, std::string> ReadClipboardElsewhere() {
  std::wstring out = br_test::ProcessTempDir() + L"clipboard.txt";
  DeleteFileW(out.c_str());
  auto result = br_test::RunProcess(
      br_test::Quote(br_test::BinDir() + L"clipboard_probe.exe") + L" " + br_test::Quote(out),
      90000);
  EXPECT_TRUE(result.started && !result.timed_out && result.exit_code == 0)
      << "clipboard_probe: started " << result.started << ", timed out " << result.timed_out
      << ", exit code " << result.exit_code;
  return br_test::ReadKeyValueFile(out);
}

void PutTextOnClipboard(const wchar_t* text) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  // Drops every format held so far, so files from an earlier copy cannot be mistaken for a new
  // one.
  EmptyClipboard();
  // Counts the terminating NUL: "held before" is 11 characters, so 12 * 2 = 24 bytes.
  size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  memcpy(GlobalLock(block), text, bytes);
  GlobalUnlock(block);
  // Once this succeeds the system owns the block, so it is not freed here. The clipboard needs
  // movable memory for it.
  SetClipboardData(CF_UNICODETEXT, block);
  CloseClipboard();
}

// Replaces the selection rather than adding to it; an empty list leaves nothing selected. The
// order of the indexes has no effect on the list's own order.
void Select(HWND list, std::initializer_list<int> items) {
  LVITEMW none = {};
  none.stateMask = LVIS_SELECTED;
  // Index -1 addresses all items at once; a zero state under the LVIS_SELECTED mask clears them.
  SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
  for (int i : items) {
    LVITEMW item = {};
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    SendMessageW(list, LVM_SETITEMSTATE, i, reinterpret_cast<LPARAM>(&item));
  }
}

// Keys typed on the real keyboard, into the control that has the focus: each key of
// `keys` pressed in turn and then all let go in reverse.
void PressKeys(std::initializer_list<WORD> keys) {
  std::vector<INPUT> input;
  for (WORD vk : keys) {
    INPUT down = {};
    down.type = INPUT_KEYBOARD;
    down.ki.wVk = vk;
    input.push_back(down);
  }
  for (auto it = keys.end(); it != keys.begin();) {
    INPUT up = {};
    up.type = INPUT_KEYBOARD;
    up.ki.wVk = *--it;
    up.ki.dwFlags = KEYEVENTF_KEYUP;
    input.push_back(up);
  }
  SendInput(static_cast<UINT>(input.size()), input.data(), sizeof(INPUT));
}

int SelectedItem(HWND list) {
  return static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

TEST(FileList, CtrlCPutsTheSelectionOnTheClipboardInTheFixedOrder) {
  ReportFolder folder(true, true, true);
  FakeServices services;
  services.uin = 9;
  services.internal = true;
  services.files = folder.files;
  CReportDlg dialog(TRUE, services);
  std::map<std::string, std::string> first, unchanged;
  RunDialog(dialog, [&](HWND d) {
    Click(d, IDC_BR_ERROR_INFO);
    HWND list = GetDlgItem(d, IDC_BR_FILE_LIST);
    ASSERT_EQ(ItemTexts(list).size(), 4u);
    SetForegroundWindow(d);
    FocusControl(d, IDC_BR_FILE_LIST);

    // Nothing selected: whatever the clipboard held stays.
    PutTextOnClipboard(L"held before");
    Select(list, {});
    PressKeys({VK_CONTROL, 'C'});
    // Keys are handled in order: once End has moved the selection, Ctrl+C was handled.
    PressKeys({VK_END});
    ASSERT_TRUE(WaitUntil([&] { return SelectedItem(list) == 3; }, 60000))
        << "waited 60 s for the list to take the End key; " << ForegroundDescription();
    unchanged = ReadClipboardElsewhere();

    // The middle dump (item 2) and the full dump (item 3): the clipboard order puts
    // the full dump first. The probe's run may have moved the foreground meanwhile.
    SetForegroundWindow(d);
    FocusControl(d, IDC_BR_FILE_LIST);
    Select(list, {2, 3, 0});
    PressKeys({VK_CONTROL, 'C'});
    ASSERT_TRUE(WaitUntil([&] { return IsClipboardFormatAvailable(CF_HDROP) != FALSE; }, 60000))
        << "waited 60 s for files on the clipboard; " << ForegroundDescription();
    first = ReadClipboardElsewhere();
    PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
  });
  EXPECT_EQ(unchanged["text"], "held before");
  EXPECT_EQ(unchanged.count("files"), 0u);
  EXPECT_EQ(first["files"], "3");
  EXPECT_EQ(first["file0"], br_test::Narrow(folder.files.txtFile));
  EXPECT_EQ(first["file1"], br_test::Narrow(folder.files.fullDumpFile));
  EXPECT_EQ(first["file2"], br_test::Narrow(folder.files.midDumpFile));
  EXPECT_EQ(first["effect"], "1");
  EXPECT_EQ(first.count("text"), 0u);  // the copy emptied the clipboard first
  EXPECT_EQ(folder.hostLogAsked, 1);    // only the real copy asks for the log copy
}

// A drop target of the test's own: takes copies of CF_HDROP files and records them.
class RecordingDropTarget : public IDropTarget {
 public:
  std::vector<std::wstring> dropped;
  DWORD effectOffered = 0;
  std::atomic<bool> entered{false};
  // Set last in Drop, after the names are stored, so whoever sees it true finds the list complete.
  std::atomic<bool> done{false};

  STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDropTarget)) {
      *object = static_cast<IDropTarget*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }   // lives on the test's stack
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP DragEnter(IDataObject*, DWORD, POINTL, DWORD* effect) override {
    effectOffered = *effect;
    *effect &= DROPEFFECT_COPY;
    entered = true;
    return S_OK;
  }
  STDMETHODIMP DragOver(DWORD, POINTL, DWORD* effect) override {
    *effect &= DROPEFFECT_COPY;
    return S_OK;
  }
  STDMETHODIMP DragLeave() override { return S_OK; }
  STDMETHODIMP Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    if (SUCCEEDED(data->GetData(&format, &medium))) {
      auto drop = static_cast<HDROP>(medium.hGlobal);
      UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
      for (UINT i = 0; i < count; ++i) {
        wchar_t name[MAX_PATH + 1] = {};
        DragQueryFileW(drop, i, name, MAX_PATH + 1);
        dropped.push_back(name);
      }
      ReleaseStgMedium(&medium);
    }
    *effect = DROPEFFECT_COPY;
    done = true;
    return S_OK;
  }
};

// Moves the pointer, pressing or letting go of the left button as `flags` say. (Wine
// does not show the pointer's moves through GetCursorPos while a drag runs; the drop
// target says when the drag has come.)
void MouseTo(int x, int y, DWORD flags = 0) {
  INPUT input = {};
  input.type = INPUT_MOUSE;
  input.mi.dx = x * 65535 / (GetSystemMetrics(SM_CXSCREEN) - 1);
  input.mi.dy = y * 65535 / (GetSystemMetrics(SM_CYSCREEN) - 1);
  input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | flags;
  SendInput(1, &input, sizeof(input));
}

// Milliseconds between two steps of the simulated hand that drags.
constexpr DWORD kHandStepMs = 50;

TEST(FileList, DraggingTheSelectionDropsItsFilesOnATarget) {
  ReportFolder folder(true, true, false);
  // SS_NOTIFY: a plain static is transparent to hit tests, so no drag would find it.
  HWND target = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"drop here",
                                WS_POPUP | WS_VISIBLE | WS_BORDER | SS_NOTIFY, 700, 300, 200, 200,
                                nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(target);
  RecordingDropTarget recorder;
  ASSERT_EQ(RegisterDragDrop(target, &recorder), S_OK);
  FakeServices services;
  services.uin = 9;
  services.files = folder.files;
  CReportDlg dialog(TRUE, services);
  RunDialog(dialog, [&](HWND d) {
    Click(d, IDC_BR_ERROR_INFO);
    HWND list = GetDlgItem(d, IDC_BR_FILE_LIST);
    Select(list, {0, 2});
    SetForegroundWindow(d);
    RECT item = {LVIR_ICON};
    SendMessageW(list, LVM_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&item));
    POINT from = {(item.left + item.right) / 2, (item.top + item.bottom) / 2};
    ClientToScreen(list, &from);
    MouseTo(from.x, from.y);
    EXPECT_TRUE(WaitUntil([&] {
      POINT at = {};
      GetCursorPos(&at);
      return abs(at.x - from.x) <= 1 && abs(at.y - from.y) <= 1;
    }, 60000)) << "waited 60 s for the pointer over the item";
    // At a hand's pace: the list's drag detection and then the drag loop follow the
    // pointer as it goes.
    MouseTo(from.x, from.y, MOUSEEVENTF_LEFTDOWN);
    Sleep(kHandStepMs);
    for (int step = 1; step <= 20; ++step) {
      MouseTo(from.x + (800 - from.x) * step / 20, from.y + (400 - from.y) * step / 20);
      Sleep(kHandStepMs);
    }
    // Let go only over the target once the drag has reached it, or the drag ends before
    // it began.
    EXPECT_TRUE(WaitUntil([&] { return recorder.entered.load(); }, 60000))
        << "waited 60 s for the drag to reach the target";
    MouseTo(800, 400, MOUSEEVENTF_LEFTUP);
    EXPECT_TRUE(WaitUntil([&] { return recorder.done.load(); }, 60000)) << "waited 60 s for the drop";
    PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
  });
  RevokeDragDrop(target);
  DestroyWindow(target);
  EXPECT_EQ(recorder.effectOffered, static_cast<DWORD>(DROPEFFECT_COPY));
  // Selection order, not the clipboard's fixed order.
  EXPECT_EQ(recorder.dropped,
            (std::vector<std::wstring>{folder.files.txtFile, folder.files.midDumpFile}));
}

// A shell menu that picks the item whose text names a verb, as a user would.
class PickingMenu : public CShellContextMenu {
 public:
  using CShellContextMenu::CShellContextMenu;
  std::wstring wanted;
  std::vector<std::wstring> items;
  int wantedIndex = -1;  // among the items the arrow keys stop at (no separators)

 protected:
  // Records the text of each item and finds how many stops of the Down key lie before the wanted
  // one. In a menu of Open, separator, Copy, the Copy item is at position 2 but has index 1.
  void OnAfterQuery(HMENU menu) override {
    int count = GetMenuItemCount(menu);
    int selectable = 0;
    for (int i = 0; i < count; ++i) {
      if (GetMenuState(menu, i, MF_BYPOSITION) & MF_SEPARATOR) continue;
      wchar_t text[128] = {};
      GetMenuStringW(menu, i, text, 128, MF_BYPOSITION);
      items.push_back(text);
      std::wstring plain;
      for (const wchar_t* p = text; *p; ++p)
        if (*p != L'&') plain += *p;
      // The & that marks an access key is gone by now, so "&Copy" matches "Copy" in any case. Only
      // the first match counts.
      if (wantedIndex < 0 && _wcsicmp(plain.c_str(), wanted.c_str()) == 0) wantedIndex = selectable;
      ++selectable;
    }
  }
};

TEST(FileList, ShellMenuOfTwoFilesRunsTheChosenCommandOnBoth) {
  ReportFolder folder(true, true, false);
  HWND owner = CreateWindowExW(0, L"STATIC", L"menu owner", WS_POPUP | WS_VISIBLE, 100, 100,
                               200, 100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(owner);
  PickingMenu menu(owner, folder.files.txtFile, {L"host19afMidDump.dmp"});
  if (!menu.HasShellMenu()) {
    DestroyWindow(owner);
    GTEST_SKIP() << "Wine's shell gave no IContextMenu3 for the report files";
  }
  menu.wanted = L"Copy";
  PutTextOnClipboard(L"held before");
  // The driver walks the open menu down to the wanted item with the keyboard.
  std::atomic<bool> done{false};
  std::thread driver([&] {
    HWND popup = nullptr;
    // The menu is up once its loop runs on the owner's thread, which takes the keys
    // from the queue from then on.
    WaitUntil([&] { return (popup = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(popup); }, 60000);
    for (int i = 0; i <= menu.wantedIndex && !done; ++i) PostMessageW(owner, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(owner, WM_KEYDOWN, VK_RETURN, 0);
  });
  SetForegroundWindow(owner);
  HRESULT hr = menu.TrackMenu(120, 120, owner);
  done = true;
  driver.join();
  DestroyWindow(owner);
  ASSERT_GE(menu.wantedIndex, 0) << "no Copy item among " << menu.items.size();
  EXPECT_EQ(hr, S_OK);
  // The shell's copy offers its data through OLE from this thread; render it for
  // the other process as this program would when it ends.
  OleFlushClipboard();
  auto clip = ReadClipboardElsewhere();
  EXPECT_EQ(clip["files"], "2");
  EXPECT_EQ(clip["file0"], br_test::Narrow(folder.files.txtFile));
  EXPECT_EQ(clip["file1"], br_test::Narrow(folder.files.midDumpFile));
}

TEST(FileList, MenuKeyOpensTheShellMenuAtTheListCorner) {
  ReportFolder folder(true, true, false);
  FakeServices services;
  services.uin = 9;
  services.files = folder.files;
  CReportDlg dialog(TRUE, services);
  RECT menuRect = {};
  POINT corner = {};
  RunDialog(dialog, [&](HWND d) {
    Click(d, IDC_BR_ERROR_INFO);
    HWND list = GetDlgItem(d, IDC_BR_FILE_LIST);
    Select(list, {0, 1});
    ClientToScreen(list, &corner);
    // As Shift+F10 or the menu key report it: no position.
    PostMessageW(d, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), MAKELPARAM(-1, -1));
    HWND popup = nullptr;
    WaitUntil([&] { return (popup = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(popup); },
              60000);
    if (popup) GetWindowRect(popup, &menuRect);
    PostMessageW(d, WM_KEYDOWN, VK_ESCAPE, 0);  // the menu's loop takes it
    EXPECT_TRUE(WaitUntil([&] { return !popup || !IsWindowVisible(popup); }, 60000))
        << "waited 60 s for the menu to close";
    PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
  });
  ASSERT_GT(menuRect.bottom, menuRect.top) << "no menu was shown";
  EXPECT_EQ(menuRect.left, corner.x);
  EXPECT_EQ(menuRect.top, corner.y);
  EXPECT_EQ(services.Calls(), (std::vector<std::string>{"consent:0", "cmd5:0"}));  // nothing was run
}

}  // namespace
