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
  // The dialog once it is shown and has painted itself (at most 60 s).
  HWND WaitForWindow() {
    const ULONGLONG start = GetTickCount64();
    while (!(window && IsWindowVisible(window)) && GetTickCount64() - start < 60000) Sleep(10);
    if (!window || !IsWindowVisible(window)) {
      ADD_FAILURE() << "waited 60 s for the progress window to show";
      return nullptr;
    }
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    return window;
  }
};

// Waits until `window` is no longer visible, at most 60 s; whether it went.
bool WaitHidden(HWND window) {
  const ULONGLONG start = GetTickCount64();
  while (IsWindowVisible(window) && GetTickCount64() - start < 60000) Sleep(2);
  return !IsWindowVisible(window);
}

// Waits until `done()` or 60 s passed; the result of the last look.
template <typename Done>
bool WaitUntil(Done done) {
  for (ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 60000; Sleep(10))
    if (done()) return true;
  return done();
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
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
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
  bool hidden = false;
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
    std::set<int> first, later;
    EXPECT_TRUE(WaitUntil([&] { return !(first = greenAt()).empty(); }))
        << "waited 60 s for the strip to be drawn";
    EXPECT_TRUE(WaitUntil([&] { return !(later = greenAt()).empty() && later != first; }))
        << "waited 60 s for the strip to move";
    ReleaseDC(window, dc);
    if (first.empty()) return;
    EXPECT_GE(*first.begin(), 75);
    EXPECT_LT(*first.rbegin(), 75 + width);
    SetEvent(work.release.get());
    hidden = WaitHidden(window);
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(hidden) << "waited 60 s for the work's WM_CLOSE to end the dialog";
  ASSERT_NE(dialog.GetAnimator(), nullptr);
  EXPECT_TRUE(dialog.GetAnimator()->IsRunning());
  br::ScopedKernelHandle thread = dialog.TakeWorkThread();
  ASSERT_TRUE(thread);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 60000), WAIT_OBJECT_0);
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
    bool hidden = false;
    bool stayedUp = false;
    std::thread observer([&] {
      HWND window = work.WaitForWindow();
      if (!window) {
        SetEvent(work.release.get());  // never leave the dialog waiting
        return;
      }
      stayedUp = IsWindow(window) && IsWindowVisible(window);
      PostMessageW(window, c.message, c.wParam, 0);
      hidden = WaitHidden(window);
    });
    INT_PTR result = dialog.DoModal();
    observer.join();
    EXPECT_TRUE(stayedUp);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(hidden) << "waited 60 s for the dialog to go";
    br::ScopedKernelHandle thread = dialog.TakeWorkThread();
    EXPECT_EQ(thread.valid(), c.workStarts);
    if (thread) {
      EXPECT_EQ(WaitForSingleObject(thread.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
      SetEvent(work.release.get());
      EXPECT_EQ(WaitForSingleObject(thread.get(), 60000), WAIT_OBJECT_0);
    }
  }
}

TEST(MessageDlgText, NullTextIsEmpty) {
  CMessageDlg dialog(nullptr);
  EXPECT_EQ(dialog.GetText(), L"");
  EXPECT_EQ(dialog.GetAnimator(), nullptr);
}

}  // namespace
