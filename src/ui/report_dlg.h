// The report dialog (template 131): apology, crash hash, report files, description
// and account, the send / restart / repair choices; OK sends the report.
//
// Everything the dialog asks of the rest of the program goes through
// ReportDlgServices, so the dialog can be run against a recording double; the
// program's own services (DefaultReportDlgServices) are the crash context, the report
// client, the server configuration and the follow-up actions. Main thread.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/server_config.h"
#include "resources/resource.h"
#include "ui/file_list.h"
#include "ui/modal_dlg.h"
#include "ui/report_layout.h"
#include "ui/wrapped_text.h"

class ReportDlgServices {
 public:
  virtual ~ReportDlgServices() = default;
  // The crash.
  virtual uint32_t Uin() = 0;
  virtual bool IsNuvoExe() = 0;
  virtual std::wstring AppCallName() = 0;
  virtual std::wstring CrashHash() = 0;
  virtual bool InternalMode() = 0;
  virtual ReportFileSet Files() = 0;
  // The server's answer to the first report.
  virtual bool AckReceived() = 0;
  virtual ServerConfig ConfigCopy() = 0;
  // What the dialog does.
  virtual void EndCrashProcess() = 0;
  virtual bool UpdateCrashApp() = 0;
  virtual bool DownloadAssitTools() = 0;
  virtual bool OpenUrlWithDefBrowser(const std::wstring& url) = 0;
  virtual int SendCMD4(const std::wstring& description, const std::wstring& account,
                       bool needDetail) = 0;
  virtual int SendCMD5(int value) = 0;
  // The user's decision on what the run has kept for sending: agreed (OK with the
  // send box) keeps it, refused (anything else) removes it.
  virtual void Consent(bool agreed) = 0;
};

// Longest time the dialog pumps its messages while the work after OK or Cancel runs
// (the updater or the assist tool may run that long); then the run goes on without it.
constexpr DWORD kAfterCloseWorkLimitMs = 600000;

// The program's own services (report_dlg_services.cpp).
ReportDlgServices& DefaultReportDlgServices();

// Timer ids and periods.
constexpr UINT_PTR kEndCrashTimer = 100;
constexpr UINT kEndCrashTimerMs = 5000;
constexpr UINT_PTR kAckTimer = 200;
constexpr UINT kAckTimerMs = 500;

// The server's message is cut to this many UTF-16 units: about 22 lines of Chinese or
// 11 of English, and a dialog under 600 pixels tall, so it fits a 1024 x 768 screen.
constexpr size_t kMaxUpdateMessageChars = 512;

// `message` cut to kMaxUpdateMessageChars, never inside a surrogate pair. Pure.
std::wstring CutUpdateMessage(const std::wstring& message);

// Measures `text` once with the DC's font, breaks it to `rect`'s width (at spaces,
// next to CJK characters, inside a word only when it is wider than the line) and
// draws it line by line, `lineHeight` pixels apart; returns the number of lines.
int DrawWrappedText(HDC dc, const std::wstring& text, const RECT& rect, int lineHeight);

class CReportDlg : public CModalDlg {
 public:
  explicit CReportDlg(BOOL restartWish,
                      ReportDlgServices& services = DefaultReportDlgServices());
  ~CReportDlg() override;

  // IDOK or IDCANCEL (-1 when the dialog could not be made).
  INT_PTR DoModal() { return CModalDlg::DoModal(IDD_REPORT); }

  // The restart choice: the constructor's wish, then check box 1051 at OK.
  BOOL bRestart;

 protected:
  INT_PTR ProcessMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnInitDialog(WPARAM wParam, LPARAM lParam) override;
  void OnCommand(UINT notifyCode, UINT id, HWND control) override;

 private:
  bool ApplyServerConfig();
  RECT MessageRect() const;
  void MeasureUpdateMessage();
  void LayoutControls();
  void SetTexts();
  void OnPaint();
  BOOL OnDrawItem(const DRAWITEMSTRUCT* item);
  INT_PTR OnCtlColor(UINT message, HDC dc, HWND control);
  void OnTimer(UINT_PTR id);
  LRESULT OnNotify(const NMHDR* header);
  void OnOK();
  void OnCancel();
  // Runs `work` on a thread of its own and answers the dialog's messages meanwhile,
  // at most kAfterCloseWorkLimitMs.
  void RunWhileAnswering(std::function<void()> work);
  void OpenUpdateLink();
  std::wstring TrimmedText(int id) const;

  ReportDlgServices& services_;
  bool closing_ = false;  // OK or Cancel taken; its work may still run
  BOOL bShowDetail = FALSE;
  BOOL bAccountEdited = FALSE;
  BOOL bAskAccount = FALSE;
  BOOL bReasonEdited = FALSE;
  BOOL bNeedDetail = FALSE;
  HIMAGELIST hImageList = nullptr;
  HICON hWindowIcon = nullptr;  // icon 128, the caption's
  HICON hAppIcon = nullptr;
  HICON hArrowRight = nullptr;
  HICON hArrowDown = nullptr;
  HFONT hBoldFont = nullptr;
  int nMsgHeight = 0;
  std::wstring strUpdateMsg;
  std::wstring strUpdateCheck;
  std::wstring strUpdateLink;
  // strUpdateMsg broken into lines when it arrived; each paint only draws them.
  std::vector<TextLine> msgLines_;
  ReportFileSet files_;
};
