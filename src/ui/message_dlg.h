// The small window shown while the full dump of the crashed process is written: the
// program icon, a text saying a report is being prepared and the animated strip. It
// starts the dump itself and closes when the dump thread posts WM_CLOSE to it (or when
// the user presses Esc or the close box). Main thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/scoped_handle.h"
#include "ui/gif_animator.h"
#include "ui/modal_dlg.h"

class CMessageDlg : public CModalDlg {
 public:
  // Starts the work the dialog waits for, given the dialog's window, which the work
  // is to close with WM_CLOSE when done; returns its thread (or null when it could
  // not start).
  using WorkStarter = std::function<HANDLE(HWND)>;

  // `text` is shown as it is (null: empty). The work is the full dump
  // (StartFullDumpThread) unless a test gives another.
  explicit CMessageDlg(const wchar_t* text, WorkStarter starter = WorkStarter());
  // Stops the animation first, then frees the rest.
  ~CMessageDlg() override;

  // Runs template 137 without an owner window; ends when the work closes it or the
  // user does. The result is EndDialog's (IDCANCEL for a close) or -1.
  INT_PTR DoModal(HMODULE resources = nullptr);

  // The work's thread, still running when the user closed the window early; the
  // caller joins it before the process ends (the dump reads the crash context).
  br::ScopedKernelHandle TakeWorkThread() { return std::move(workThread_); }

  const std::wstring& GetText() const { return strText_; }
  const CGifAnimator* GetAnimator() const { return pAnimator_.get(); }

 protected:
  INT_PTR ProcessMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnInitDialog(WPARAM wParam, LPARAM lParam) override;

 private:
  std::unique_ptr<CGifAnimator> pAnimator_;
  HICON hIcon_ = nullptr;
  std::wstring strText_;
  WorkStarter starter_;
  HMODULE resources_ = nullptr;
  br::ScopedKernelHandle workThread_;
};
