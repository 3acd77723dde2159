// The report dialog's list of report files (control 1010) and what the user can do
// with them: open (double-click), copy as files (Ctrl+C), drag out, and the shell's
// context menu of the selection.
//
// The list is subclassed (SetWindowSubclass); its reference data owns the items' path
// buffers, which go with the window. Main thread, inside the dialog's message loop.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>

// The report files the list and the copy action know about. Empty paths are files
// that do not exist for this run.
struct ReportFileSet {
  std::wstring txtFile;       // the text report
  std::wstring manifestFile;  // "FMD5.txt"
  std::wstring miniDumpFile;  // the first dump (0x20)
  std::wstring midDumpFile;   // "MidDump.dmp"
  std::wstring fullDumpFile;  // "FullDump.dmp"
  // The working copy of the host's log; asked for only by the copy action, since
  // asking may make the copy.
  std::function<std::wstring()> hostLogCopy;
};

// Longest path an item can carry; longer ones are not listed.
constexpr size_t kFileItemPathChars = 260;

// Subclasses list 1010 of `dialog`, gives it the shell icons of ".txt", ".dmp" and
// ".zlg" (images 0, 1, 2) and the items: the text report (unless its name is empty),
// the manifest and the middle dump when they exist, and in internal mode the full
// dump. Returns the image list, which the caller destroys after the dialog; null when
// the list is missing.
HIMAGELIST FillFileList(HWND dialog, const ReportFileSet& files, bool internalMode);

// Appends an item for `path` (display text: its last path component) with `image`.
// False when the path is empty or too long, or the insertion failed.
bool AddFileItem(const std::wstring& path, HWND list, int image);

// The full path an item carries, or empty.
std::wstring FileItemPath(HWND list, int item);

// Opens the file of `item` with its associated program; nothing beside the items.
void OpenFileItem(HWND dialog, HWND list, int item);

// Puts the selected report files on the clipboard as CF_HDROP, in the fixed order
// text report, manifest, first dump, full dump, host log copy, middle dump, with the
// preferred drop effect "copy". Nothing selected: the clipboard is left alone.
// True when the clipboard took them.
bool CopySelection(HWND dialog, const ReportFileSet& files);

// Drags the selected files (selection order) with the copy effect.
void DragSelection(HWND dialog);

// The shell's context menu of the selection at (x, y) (screen; -1 from the keyboard:
// the list's top-left corner).
void ShowFileMenu(HWND dialog, HWND list, int x, int y);
