// The progress window in this process under Xvfb, with the reporter's resources linked
// in and a stand-in for the dump: a thread that posts WM_CLOSE when the test lets it.
// An observer thread looks at the window while the dialog runs on the main thread.
#include "ui/message_dlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "i18n/string_table.h"
#include "resources/resource.h"
#include "support/test_util.h"

extern "C" int WINAPI GdiplusStartup(ULONG_PTR* token, const void* input, void* output);
extern "C" void WINAPI GdiplusShutdown(ULONG_PTR token);

namespace {

struct GdiplusStartupInputFlat {
  UINT32 GdiplusVersion;
  void* DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};

struct WorkArg {
  HANDLE release;
  HWND window;
};

DWORD WINAPI FakeWorkThread(void* p) {
  std::unique_ptr<WorkArg> a(static_cast<WorkArg*>(p));
  WaitForSingleObject(a->release, 60000);
  PostMessageW(a->window, WM_CLOSE, 0, 0);
  return 0;
}

// The dump's stand-in: waits for `release`, then closes `window` as the dump does.
struct FakeWork {
  br::ScopedKernelHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<HWND> window{nullptr};
  bool fail = false;  // the work cannot be started

  CMessageDlg::WorkStarter Starter() {
    return [this](HWND dialog) -> HANDLE {
      window = dialog;
      if (fail) return nullptr;
      return CreateThread(nullptr, 0, FakeWorkThread, new WorkArg{release.get(), dialog}, 0, nullptr);
    };
  }
  HWND WaitForWindow() {
    for (int i = 0; i < 500 && !window; ++i) Sleep(10);
    // Let the dialog show and paint, and the strip draw a frame or two.
    Sleep(300);
    return window;
  }
};

// Wine without a window manager (Xvfb) gives the X server up to 2 s to confirm that
// a captioned window is unmapped before DestroyWindow returns; the window is hidden
// at once all the same.
constexpr DWORD kDestroyMs = 5000;

// Milliseconds from `since` until `window` is no longer visible (at most 5 s).
DWORD HiddenAfter(HWND window, DWORD since) {
  while (IsWindowVisible(window) && GetTickCount() - since < 5000) Sleep(2);
  return GetTickCount() - since;
}

bool Greenish(COLORREF c) {
  int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
  return g > r + 40 && g > b + 40;
}

RECT ChildRect(HWND dialog, int id) {
  RECT r = {};
  HWND child = GetDlgItem(dialog, id);
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

class MessageDlgTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    GdiplusStartupInputFlat input = {1, nullptr, FALSE, FALSE};
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), 0);
  }
  static void TearDownTestSuite() { GdiplusShutdown(token_); }

  // Runs the dialog on this thread while `observe` runs on another, given the window.
  INT_PTR Run(CMessageDlg& dialog, FakeWork& work, const std::function<void(HWND)>& observe) {
    std::thread observer([&] {
      HWND window = work.WaitForWindow();
      if (window) {
        // Topmost in a corner, so no other test's window covers what is read back.
        SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
        Sleep(150);
        observe(window);
      }
      SetEvent(work.release.get());  // never leave the dialog waiting
    });
    INT_PTR result = dialog.DoModal();
    observer.join();
    return result;
  }

  static ULONG_PTR token_;
};

ULONG_PTR MessageDlgTest::token_ = 0;

// The window as the dump runs: caption and text set, both buttons hidden, the icon
// drawn in its 64 x 64 box and the strip moving under the text; then the work's
// WM_CLOSE ends the dialog.
TEST_F(MessageDlgTest, ShowsIconTextAndMovingStripAndClosesWhenTheWorkIsDone) {
  const std::wstring text = L"Call-Name-\x4E2D ran into a problem\r\n";
  FakeWork work;
  CMessageDlg dialog(text.c_str(), work.Starter());
  DWORD released = 0;
  DWORD hiddenMs = 0;
  INT_PTR result = Run(dialog, work, [&](HWND window) {
    wchar_t buffer[256] = {};
    GetWindowTextW(window, buffer, 256);
    EXPECT_EQ(std::wstring(buffer), GetString(L"BR_APP_TITLE"));
    GetDlgItemTextW(window, IDC_BR_MESSAGE_TEXT, buffer, 256);
    EXPECT_EQ(std::wstring(buffer), text);
    GetDlgItemTextW(window, IDOK, buffer, 256);
    EXPECT_EQ(std::wstring(buffer), GetString(L"BR_YES"));
    GetDlgItemTextW(window, IDCANCEL, buffer, 256);
    EXPECT_EQ(std::wstring(buffer), GetString(L"BR_NO"));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, IDOK)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, IDCANCEL)));
    // The window icon is the program's, once the program has one.
    if (FindResourceW(nullptr, MAKEINTRESOURCEW(128), RT_GROUP_ICON)) {
      EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
    }

    const RECT icon = ChildRect(window, IDC_BR_MESSAGE_ICON);
    EXPECT_EQ(icon.right - icon.left, 64);
    EXPECT_EQ(icon.bottom - icon.top, 64);
    HDC dc = GetDC(window);
    const COLORREF face = GetPixel(dc, icon.left + 1, icon.top + 1);
    int drawn = 0;
    for (int y = icon.top; y < icon.bottom; ++y)
      for (int x = icon.left; x < icon.right; ++x) drawn += GetPixel(dc, x, y) != face;
    EXPECT_GT(drawn, 600) << "icon pixels";

    // The strip: right of the icon, 10 pixels under the text's height, 5 narrower.
    RECT textBox = {};
    GetClientRect(GetDlgItem(window, IDC_BR_MESSAGE_TEXT), &textBox);
    const int y = textBox.bottom + 10 + 4;
    const int width = textBox.right - 5;
    auto greenAt = [&] {
      std::set<int> at;
      for (int x = 75; x < 75 + width; ++x)
        if (Greenish(GetPixel(dc, x, y))) at.insert(x);
      return at;
    };
    std::set<int> first = greenAt();
    Sleep(350);
    std::set<int> later = greenAt();
    ReleaseDC(window, dc);
    EXPECT_FALSE(first.empty()) << "no strip drawn";
    EXPECT_FALSE(later.empty()) << "no strip drawn";
    EXPECT_NE(first, later) << "the strip does not move";
    EXPECT_GE(*first.begin(), 75);
    EXPECT_LT(*first.rbegin(), 75 + width);
    released = GetTickCount();
    SetEvent(work.release.get());
    hiddenMs = HiddenAfter(window, released);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_LT(hiddenMs, 1000u) << "the work's WM_CLOSE did not end the dialog";
  EXPECT_LT(GetTickCount() - released, kDestroyMs);
  ASSERT_NE(dialog.GetAnimator(), nullptr);
  EXPECT_TRUE(dialog.GetAnimator()->IsRunning());
  br::ScopedKernelHandle thread = dialog.TakeWorkThread();
  ASSERT_TRUE(thread);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 5000), WAIT_OBJECT_0);
}

// The user ends the dialog at once, by Esc or by the close box, while the work goes
// on; the caller gets the still-running work to join. Without a work thread only the
// user closes it.
TEST_F(MessageDlgTest, UserClosesItWhileTheWorkGoesOn) {
  struct Case {
    const char* name;
    UINT message;
    WPARAM wParam;
    bool workStarts;
  };
  for (const Case& c : {Case{"Esc", WM_KEYDOWN, VK_ESCAPE, true},
                        Case{"close box", WM_SYSCOMMAND, SC_CLOSE, true},
                        Case{"Esc without work", WM_KEYDOWN, VK_ESCAPE, false}}) {
    SCOPED_TRACE(c.name);
    FakeWork work;
    work.fail = !c.workStarts;
    CMessageDlg dialog(L"waiting", work.Starter());
    DWORD closed = 0;
    DWORD hiddenMs = 0;
    bool stayedUp = false;
    std::thread observer([&] {
      HWND window = work.WaitForWindow();
      if (!window) return;
      stayedUp = IsWindow(window) && IsWindowVisible(window);
      closed = GetTickCount();
      PostMessageW(window, c.message, c.wParam, 0);
      hiddenMs = HiddenAfter(window, closed);
    });
    INT_PTR result = dialog.DoModal();
    const DWORD took = GetTickCount() - closed;
    observer.join();
    EXPECT_TRUE(stayedUp);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_LT(hiddenMs, 1000u);
    EXPECT_LT(took, kDestroyMs);
    br::ScopedKernelHandle thread = dialog.TakeWorkThread();
    EXPECT_EQ(thread.valid(), c.workStarts);
    if (thread) {
      EXPECT_EQ(WaitForSingleObject(thread.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
      SetEvent(work.release.get());
      EXPECT_EQ(WaitForSingleObject(thread.get(), 5000), WAIT_OBJECT_0);
    }
  }
}

TEST(MessageDlgText, NullTextIsEmpty) {
  CMessageDlg dialog(nullptr);
  EXPECT_EQ(dialog.GetText(), L"");
  EXPECT_EQ(dialog.GetAnimator(), nullptr);
}

}  // namespace
