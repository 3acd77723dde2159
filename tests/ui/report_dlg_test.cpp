// The report dialog run from its real template, driven through window messages:
// layout read back in dialog units, hint texts, the send box, OK / Cancel / close box
// and what each asks the services for, the server's message, both timers.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "core/process_control.h"
#include "resources/resource.h"
#include "support/own_log.h"
#include "support/test_util.h"
#include "ui/dialog_driver.h"

using namespace ui_test;

namespace {

// Sends one WM_CHAR per UTF-16 unit straight to the control, so the text is complete in it when
// the call returns. It does not move the focus: call FocusControl first, because gaining the focus
// is what clears a hint, and otherwise the characters would land in the hint text.
void Type(HWND dialog, int id, const std::wstring& text) {
  for (wchar_t c : text) SendMessageW(GetDlgItem(dialog, id), WM_CHAR, c, 1);
}

// Asks the control itself for its state, so the answer also holds for a hidden or disabled box;
// the tests read the hidden update box this way.
bool Checked(HWND dialog, int id) {
  return SendMessageW(GetDlgItem(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// The controls named together must all be visible and share one top edge; the id is added to a
// failure because the loop hides which control it was.
void ExpectRow(HWND dialog, std::initializer_list<int> ids, int top) {
  for (int id : ids) {
    EXPECT_TRUE(Shown(dialog, id)) << id;
    EXPECT_EQ(TopInDialogUnits(dialog, id), top) << id;
  }
}

// The plain layout (no server message), with or without the account row and list.
void ExpectPlainLayout(HWND d, bool account, bool list) {
  // An account row pushes down everything below it by 15 units, an open file list everything below
  // that by 47. With both, the lower line is expected at 142 + 15 + 47 = 204 and the client height
  // at 163 + 15 + 47 = 225.
  const int a = account ? 15 : 0, l = list ? 47 : 0;
  ExpectRow(d, {IDC_BR_TIP1}, 15);
  ExpectRow(d, {IDC_BR_PROGRAM_ICON}, 4);
  ExpectRow(d, {IDC_BR_UPPER_LINE}, 38);
  ExpectRow(d, {IDC_BR_TIP2, IDC_BR_PRIVACY}, 43);
  ExpectRow(d, {IDC_BR_SEND}, 62);
  if (account) {
    ExpectRow(d, {IDC_BR_ACCOUNT}, 75);
    ExpectRow(d, {IDC_BR_ACCOUNT_LABEL}, 77);
  } else {
    EXPECT_FALSE(Shown(d, IDC_BR_ACCOUNT));
    EXPECT_FALSE(Shown(d, IDC_BR_ACCOUNT_LABEL));
  }
  ExpectRow(d, {IDC_BR_REASON}, 77 + a);
  // The list opens below this row, so only the account offset counts here: 127 without the account
  // row, 142 with it.
  ExpectRow(d, {IDC_BR_HASH, IDC_BR_HASH_LABEL, IDC_BR_ARROW, IDC_BR_ERROR_INFO}, 127 + a);
  if (list) {
    ExpectRow(d, {IDC_BR_FILE_LIST}, 142 + a);
  } else {
    EXPECT_FALSE(Shown(d, IDC_BR_FILE_LIST));
  }
  ExpectRow(d, {IDC_BR_LOWER_LINE}, 142 + a + l);
  ExpectRow(d, {IDC_BR_RESTART, IDOK}, 147 + a + l);
  // The client area ends 16 units below the top of the button row (147 to 163), whichever optional
  // rows are shown.
  EXPECT_EQ(ClientHeightInDialogUnits(d), 163 + a + l);
  EXPECT_FALSE(Shown(d, IDC_BR_UPDATE_CHECK));
  EXPECT_FALSE(Shown(d, IDC_BR_UNUSED_EDIT));
}

TEST(ReportDlg, HostAccountPlainLayoutTextsAndFileListToggle) {
  FakeServices services;
  services.uin = 4711;
  CReportDlg dialog(TRUE, services);
  INT_PTR result = RunDialog(dialog, [&](HWND d) {
    ExpectPlainLayout(d, false, false);
    wchar_t caption[64] = {};
    GetWindowTextW(d, caption, 64);
    EXPECT_EQ(std::wstring(caption), L"错误报告");
    EXPECT_EQ(Text(d, IDC_BR_TIP1), L"Nuvo遇到错误，给您带来不便，我们深表歉意。");
    EXPECT_EQ(Text(d, IDC_BR_HASH), services.CrashHash());
    EXPECT_EQ(Text(d, IDC_BR_HASH_LABEL), L"错误号：");
    EXPECT_EQ(Text(d, IDC_BR_ACCOUNT), L"4711");
    EXPECT_EQ(Text(d, IDC_BR_REASON), L"这个问题是如何出现的？");
    EXPECT_EQ(Text(d, IDOK), L"确定(&O)");
    EXPECT_TRUE(Checked(d, IDC_BR_SEND));
    EXPECT_TRUE(Checked(d, IDC_BR_RESTART));
    EXPECT_TRUE(Checked(d, IDC_BR_UPDATE_CHECK));  // checked while hidden
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, IDC_BR_REASON)));

    Click(d, IDC_BR_ERROR_INFO);
    ExpectPlainLayout(d, false, true);
    Click(d, IDC_BR_ERROR_INFO);
    ExpectPlainLayout(d, false, false);
    PostMessageW(d, WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_TRUE(dialog.bRestart);
  // The upload and the user-action report go first (an updater may end the reporter);
  // the hidden repair box is checked, so each follow-up is then tried in turn; without
  // a link there is nothing to open. The host's account goes out though its box is
  // hidden; the hint never does.
  EXPECT_EQ(services.Calls(), (std::vector<std::string>{"consent:1", "cmd4", "cmd5:1", "update", "assist"}));
  ASSERT_EQ(services.cmd4.size(), 1u);
  EXPECT_EQ(services.cmd4[0].account, L"4711");
  EXPECT_EQ(services.cmd4[0].description, L"");
  EXPECT_FALSE(services.cmd4[0].needDetail);
}

TEST(ReportDlg, AccountRowHintsFollowTheFocus) {
  FakeServices services;
  services.updateResult = true;  // the updater ran: nothing else is tried
  CReportDlg dialog(TRUE, services);
  INT_PTR result = RunDialog(dialog, [&](HWND d) {
    ExpectPlainLayout(d, true, false);
    const std::wstring accountHint = L"请输入您的Nuvo帐号", reasonHint = L"这个问题是如何出现的？";
    EXPECT_EQ(Text(d, IDC_BR_ACCOUNT), accountHint);
    FocusControl(d, IDC_BR_ACCOUNT);
    EXPECT_EQ(Text(d, IDC_BR_ACCOUNT), L"");
    Type(d, IDC_BR_ACCOUNT, L"   ");
    FocusControl(d, IDC_BR_REASON);  // blanks only: the hint comes back
    EXPECT_EQ(Text(d, IDC_BR_ACCOUNT), accountHint);
    EXPECT_EQ(Text(d, IDC_BR_REASON), L"");
    Type(d, IDC_BR_REASON, L"  发送文件时崩溃 \r\n");
    FocusControl(d, IDC_BR_ACCOUNT);
    EXPECT_EQ(Text(d, IDC_BR_ACCOUNT), L"");
    Type(d, IDC_BR_ACCOUNT, L" 12347 ");
    FocusControl(d, IDC_BR_REASON);  // the user's own texts stay
    EXPECT_EQ(Text(d, IDC_BR_ACCOUNT), L" 12347 ");
    EXPECT_NE(Text(d, IDC_BR_REASON), reasonHint);
    SendMessageW(GetDlgItem(d, IDC_BR_RESTART), BM_CLICK, 0, 0);
    PostMessageW(d, WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_FALSE(dialog.bRestart);
  EXPECT_EQ(services.Calls(), (std::vector<std::string>{"consent:1", "cmd4", "cmd5:1", "update"}));
  ASSERT_EQ(services.cmd4.size(), 1u);
  EXPECT_EQ(services.cmd4[0].account, L"12347");
  EXPECT_EQ(services.cmd4[0].description, L"发送文件时崩溃");
}

TEST(ReportDlg, HintsAreNeverSent) {
  FakeServices services;
  // FALSE starts the restart box unchecked, and with no uin set the account row is visible, so
  // both hints are in play.
  CReportDlg dialog(FALSE, services);
  RunDialog(dialog, [&](HWND d) {
    EXPECT_FALSE(Checked(d, IDC_BR_RESTART));
    FocusControl(d, IDC_BR_REASON);
    FocusControl(d, IDC_BR_ACCOUNT);
    // Moving on to OK takes the focus from the account field too, so both untouched fields have
    // had their hint removed and put back before OK reads them.
    FocusControl(d, IDOK);
    PostMessageW(d, WM_COMMAND, IDOK, 0);
  });
  ASSERT_EQ(services.cmd4.size(), 1u);
  EXPECT_EQ(services.cmd4[0].account, L"");
  EXPECT_EQ(services.cmd4[0].description, L"");
  EXPECT_FALSE(dialog.bRestart);
}

TEST(ReportDlg, ClearingTheSendBoxDisablesTheDescriptionAndSendsNoDetails) {
  FakeServices services;
  services.uin = 17;
  CReportDlg dialog(TRUE, services);
  INT_PTR result = RunDialog(dialog, [&](HWND d) {
    SendMessageW(GetDlgItem(d, IDC_BR_SEND), BM_CLICK, 0, 0);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDC_BR_REASON)));
    SendMessageW(GetDlgItem(d, IDC_BR_SEND), BM_CLICK, 0, 0);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, IDC_BR_REASON)));
    SendMessageW(GetDlgItem(d, IDC_BR_SEND), BM_CLICK, 0, 0);
    ExpectPlainLayout(d, false, false);
    PostMessageW(d, WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(services.Calls(), (std::vector<std::string>{"consent:0", "cmd5:0", "update", "assist"}));
}

TEST(ReportDlg, CancelEscAndCloseBoxSendOnlyTheUserAction) {
  const struct {
    const char* name;
    UINT message;
    WPARAM wParam;
  } ways[] = {{"cancel", WM_COMMAND, IDCANCEL},
              {"close box", WM_SYSCOMMAND, SC_CLOSE},
              {"close", WM_CLOSE, 0}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    FakeServices services;
    services.uin = 27;
    CReportDlg dialog(TRUE, services);
    INT_PTR result = RunDialog(dialog, [&](HWND d) { PostMessageW(d, way.message, way.wParam, 0); });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(services.Calls(), (std::vector<std::string>{"consent:0", "cmd5:0"}));
  }
}

TEST(ReportDlg, ServerMessageIsPaintedAndTheControlsMoveUnderIt) {
  struct Case {
    const char* name;
    std::string message, check, link;
    bool ackAtStart;
  } cases[] = {
      {"message and check box text", "检测到当前问题已经在最新版Nuvo中修复，建议您立即升级。",
       "下载安装最新版Nuvo", "http://127.0.0.1/update", true},
      {"message without check box text", std::string(3000, 'W') + "\x01\x02\t", "", "", true},
      {"acknowledged while the dialog is open", "Fixed in the next version.", "Update now", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices services;
    services.uin = 9;
    services.ack = c.ackAtStart;
    services.config.nRet = 0;
    services.config.updateMessage = c.message;
    services.config.updateCheckText = c.check;
    services.config.updateLink = c.link;
    CReportDlg dialog(TRUE, services);
    RunDialog(dialog, [&](HWND d) {
      if (!c.ackAtStart) {
        // A timer-200 tick without the acknowledgement changes nothing.
        const int polls = services.ackPolls;
        ASSERT_TRUE(WaitUntil([&] { return services.ackPolls > polls; }, 60000))
            << "waited 60 s for timer 200 to ask for the answer";
        PaintNow(d);
        ExpectPlainLayout(d, false, false);
        services.ack = true;
      }
      // The message is measured when it arrives; the layout then moves the rest.
      ASSERT_TRUE(WaitUntil([&] { return TopInDialogUnits(d, IDC_BR_TIP1) == 12 &&
                                         TopInDialogUnits(d, IDC_BR_UPPER_LINE) > 45; }, 60000))
          << "waited 60 s for the layout under the server's message";
      const int line = TopInDialogUnits(d, IDC_BR_UPPER_LINE);
      int msgHeight;
      if (!c.check.empty()) {
        ExpectRow(d, {IDC_BR_UPDATE_CHECK}, line - 20);
        msgHeight = line - 20 - 25;
        EXPECT_EQ(Text(d, IDC_BR_UPDATE_CHECK), br_test::Widen(c.check));
      } else {
        EXPECT_FALSE(Shown(d, IDC_BR_UPDATE_CHECK));
        msgHeight = line - 10 - 25;
      }
      EXPECT_TRUE(Checked(d, IDC_BR_UPDATE_CHECK));
      EXPECT_EQ((msgHeight - 6) % 8, 0) << msgHeight;
      EXPECT_GE(msgHeight, 14);
      if (c.message.size() > 1000) {
        EXPECT_GT(msgHeight, 6 + 8 * 10);  // many wrapped lines, even cut to the limit
      }
      ExpectRow(d, {IDC_BR_TIP2, IDC_BR_PRIVACY}, line + 5);
      ExpectRow(d, {IDC_BR_SEND}, line + 24);
      ExpectRow(d, {IDC_BR_LOWER_LINE}, line + 104);
      // A message of several KiB makes a dialog taller than the screen, which the
      // system may cut; below that, the height follows the rows.
      if (line < 300) {
        EXPECT_EQ(ClientHeightInDialogUnits(d), line + 125);
      }
      PostMessageW(d, WM_COMMAND, IDOK, 0);
    });
    std::vector<std::string> expected = {"consent:1", "cmd4", "cmd5:1", "update", "assist"};
    if (!c.link.empty()) expected.push_back("url");
    EXPECT_EQ(services.Calls(), expected);
    if (!c.link.empty()) {
      EXPECT_EQ(services.urls, std::vector<std::wstring>{br_test::Widen(c.link)});
    }
    ASSERT_EQ(services.cmd4.size(), 1u);
    EXPECT_TRUE(services.cmd4[0].needDetail);  // nRet 0 asked for the details
  }
}

TEST(ReportDlg, ServerErrorKeepsThePlainForm) {
  FakeServices services;
  services.uin = 9;
  services.ack = true;
  services.config.nRet = 2;
  services.config.updateMessage = "never shown";
  services.config.updateCheckText = "never shown";
  services.config.updateLink = "http://127.0.0.1/never";
  CReportDlg dialog(TRUE, services);
  RunDialog(dialog, [&](HWND d) {
    PaintNow(d);
    ExpectPlainLayout(d, false, false);
    PostMessageW(d, WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(services.Calls(), (std::vector<std::string>{"consent:1", "cmd4", "cmd5:1", "update", "assist"}));
  EXPECT_FALSE(services.cmd4.at(0).needDetail);
}

TEST(CutUpdateMessage, KeepsWhatTheDialogCanShow) {
  const std::wstring full(kMaxUpdateMessageChars, L'a');
  EXPECT_EQ(CutUpdateMessage(L"short"), L"short");
  EXPECT_EQ(CutUpdateMessage(full), full);
  EXPECT_EQ(CutUpdateMessage(full + L"b"), full);
  // A pair across the limit goes as a whole.
  const std::wstring pairAtLimit = full.substr(1) + L"\xD840\xDC00";
  EXPECT_EQ(CutUpdateMessage(pairAtLimit), full.substr(1));
}

// A message far longer than a dialog can show (the 1 MiB answer holds 500 000
// characters) is cut once, with a log line, so the dialog is as tall as with the
// message's first kMaxUpdateMessageChars characters alone.
TEST(ReportDlg, OversizedServerMessageIsCutAndLogged) {
  std::string huge;
  while (huge.size() < 500000) huge += "Fixed in the latest version. ";
  huge.resize(500000);
  auto separatorWith = [](const std::string& message) {
    FakeServices services;
    services.uin = 9;
    services.ack = true;
    services.config.nRet = 1;
    services.config.updateMessage = message;
    CReportDlg dialog(TRUE, services);
    int line = 0;
    RunDialog(dialog, [&](HWND d) {
      EXPECT_TRUE(WaitUntil([&] { return TopInDialogUnits(d, IDC_BR_TIP1) == 12; }, 5000));
      line = TopInDialogUnits(d, IDC_BR_UPPER_LINE);
      PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
    });
    return line;
  };
  const size_t before = br_test::OwnLogMessages().size();
  const int cut = separatorWith(huge);
  const std::vector<std::wstring> logged = br_test::LogMessagesSince(before);
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       L"update message of 500000 characters cut to " +
                           std::to_wstring(kMaxUpdateMessageChars)),
            1)
      << br_test::Narrow(logged.empty() ? L"(nothing logged)" : logged.back());
  EXPECT_EQ(cut, separatorWith(huge.substr(0, kMaxUpdateMessageChars)));
  EXPECT_GT(cut, 25 + 6 + 8 * 5 + 10);  // several lines of message above the separator
}

// A stand-in host that waits for its exit event, then ignores it.
struct IgnoringHost {
  HANDLE event = nullptr;
  PROCESS_INFORMATION pi = {};
  IgnoringHost() {
    // The handle must be inheritable, and CreateProcessW is told to pass handles on, because the
    // child receives it as text on its command line and the value means something there only if
    // inherited.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    event = CreateEventW(&sa, TRUE, FALSE, nullptr);
    std::wstring cmd = br_test::Quote(br_test::BinDir() + L"process_control_victim.exe") +
                       L" ignore " + br_test::HandleText(event);
    STARTUPINFOW si = {sizeof(si)};
    // The command line is passed as a writable buffer, which CreateProcessW requires. If the start
    // fails, pi stays zeroed, and the tests stop at their check of hProcess.
    CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The event is manual-reset, so it stays signalled: the host has been told to go from the very
    // beginning.
    SetEvent(event);
  }
  // Owns the process handles and the event. Terminating a host that has already ended does no
  // harm, and its exit code stays as it was.
  ~IgnoringHost() {
    if (pi.hProcess) {
      TerminateProcess(pi.hProcess, 0);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    CloseHandle(event);
  }
  // A zero timeout only polls. Any result other than a timeout, a failed wait included, counts as
  // not running.
  bool Running() { return WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }
};

TEST(ReportDlg, TimerEndsAHostThatIgnoresTheEventAfterFiveSeconds) {
  IgnoringHost host;
  ASSERT_TRUE(host.pi.hProcess);
  FakeServices services;
  services.uin = 9;
  services.crashProcess = host.pi.hProcess;
  CReportDlg dialog(TRUE, services);
  const ULONGLONG beforeTimer = GetTickCount64();
  RunDialog(dialog, [&](HWND d) {
    ASSERT_TRUE(WaitUntil([&] { return !host.Running(); }, 60000))
        << "waited 60 s for timer 100 to end the host";
    // Once only: a second end would come one period after the first.
    EXPECT_FALSE(WaitUntil([&] { return services.Calls().size() > 1; }, kEndCrashTimerMs + 1000))
        << "timer 100 fired again";
    PostMessageW(d, WM_COMMAND, IDCANCEL, 0);
  });
  // Timers never fire early (less the tick counter's granularity).
  EXPECT_GE(services.endTick - beforeTimer, kEndCrashTimerMs - 50u);
  DWORD code = 0;
  GetExitCodeProcess(host.pi.hProcess, &code);
  EXPECT_EQ(code, kCrashProcessExitCode);
  EXPECT_EQ(services.Calls(), (std::vector<std::string>{"end", "consent:0", "cmd5:0"}));
}

TEST(ReportDlg, InternalModeKeepsTheSendBoxOnAndLeavesTheHostAlone) {
  IgnoringHost host;
  ASSERT_TRUE(host.pi.hProcess);
  FakeServices services;
  services.uin = 9;
  services.internal = true;
  services.crashProcess = host.pi.hProcess;
  CReportDlg dialog(TRUE, services);
  const ULONGLONG beforeTimer = GetTickCount64();
  RunDialog(dialog, [&](HWND d) {
    EXPECT_TRUE(Checked(d, IDC_BR_SEND));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, IDC_BR_SEND)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, IDC_BR_REASON)));
    // Past the moment timer 100 would have ended it, the host is still there.
    WaitUntil([&] {
      return !host.Running() || GetTickCount64() - beforeTimer > kEndCrashTimerMs + 1000;
    }, 60000);
    EXPECT_TRUE(host.Running());
    PostMessageW(d, WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(services.Calls(), (std::vector<std::string>{"consent:1", "cmd4", "cmd5:1", "update", "assist"}));
}

}  // namespace

namespace {

TEST(DrawWrappedText, BreaksAtCharactersToTheWidth) {
  // A memory DC is enough, since only the returned line count is checked and not the pixels.
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_TRUE(dc);
  SIZE w = {};
  // Measured in the same DC that draws, so the cases hold for whatever font it has selected. At a
  // width of 10, eleven letters split into 10 and 1, which makes two lines.
  GetTextExtentPoint32W(dc, L"W", 1, &w);
  ASSERT_GT(w.cx, 0);
  struct Case {
    const wchar_t* text;
    int widthInW;  // rectangle width in widths of "W"
    int lines;
  } cases[] = {
      {L"", 10, 0},
      {L"WWW", 10, 1},
      {L"WWWWWWWWWW", 10, 1},   // exactly full
      {L"WWWWWWWWWWW", 10, 2},  // one more character wraps
      {L"WWWWWWWWWWWWWWWWWWWWWWWWW", 10, 3},
      // No break point and no room for even one character: each gets a line of its
      // own instead of the text never shrinking.
      {L"WWWW", 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(br_test::Narrow(c.text) + " in " + std::to_string(c.widthInW));
    // The rectangle is only 15 high, yet up to four lines are expected: the count follows the text
    // and the width, not the room below.
    RECT rect = {0, 0, c.widthInW * w.cx, 15};
    EXPECT_EQ(DrawWrappedText(dc, c.text, rect, 15), c.lines);
  }
  DeleteDC(dc);
}

}  // namespace
