// The animator over real GIFs decoded by the system's GDI+, drawing into a real window
// under Xvfb. What it draws is read back from the window's pixels: the fixture GIFs
// (tests/ui/gif, made by tools/art/make_message_art.py) have solid frames of distinct
// colours, each one in a resource-only DLL of its own as "GIF" 134.
#include "ui/gif_animator.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "logging/log.h"
#include "logging/log_record.h"
#include "support/test_util.h"

extern "C" int WINAPI GdiplusStartup(ULONG_PTR* token, const void* input, void* output);
extern "C" void WINAPI GdiplusShutdown(ULONG_PTR token);

namespace {

using br_test::BinDir;

struct GdiplusStartupInputFlat {
  UINT32 GdiplusVersion;
  void* DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
};

enum Colour { kRed, kGreen, kBlue, kYellow, kOther };
const char* const kColourNames[] = {"red", "green", "blue", "yellow", "other"};

Colour Classify(COLORREF c) {
  switch (c & 0xFFFFFF) {
    case RGB(255, 0, 0): return kRed;
    case RGB(0, 255, 0): return kGreen;
    case RGB(0, 0, 255): return kBlue;
    case RGB(255, 255, 0): return kYellow;
    default: return kOther;
  }
}

// A run of one colour seen at the sample point.
struct Segment {
  Colour colour;
  DWORD startMs;
  DWORD endMs;
  DWORD Length() const { return endMs - startMs; }
};

DWORD Median(std::vector<DWORD> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The lines this process logged with the reporter's tag, read back from its log file.
std::vector<std::wstring> OwnLogLines() {
  br::FlushLog();
  wchar_t appData[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, appData);
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring name = exe;
  name = name.substr(name.find_last_of(L'\\') + 1);
  name = name.substr(0, name.size() - 4);
  std::string bytes;
  std::vector<std::wstring> lines;
  if (!br_test::ReadFileBytes(std::wstring(appData) + L"\\Velmora\\Logs\\" + name + L".zlg", &bytes))
    return lines;
  for (size_t pos = 0, size = 0; pos < bytes.size(); pos += size) {
    br::LogEntry entry;
    if (!br::DecodeLogRecord(bytes.data() + pos, bytes.size() - pos, &entry, &size) || size == 0) break;
    if (entry.processId == GetCurrentProcessId() && entry.module == L"bugreport")
      lines.push_back(entry.message);
  }
  return lines;
}

// Lines that begin with `text`.
size_t CountLines(const std::vector<std::wstring>& lines, const std::wstring& text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::wstring& line) { return line.compare(0, text.size(), text) == 0; });
}

class GifAnimatorTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    GdiplusStartupInputFlat input = {1, nullptr, FALSE, FALSE};
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), 0);
  }
  static void TearDownTestSuite() { GdiplusShutdown(token_); }

  void SetUp() override {
    // Topmost in a corner, so no other test's window covers the pixels read back.
    window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP | WS_VISIBLE,
                              1024 - 80, 768 - 40, 60, 24, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    Pump(100);
    // On a busy display the window can take a while to become drawable: until it is,
    // drawing into it leaves nothing to read back. Wait until a colour painted into it
    // can be read (at most 60 s), so a frame is never missed for that reason.
    const COLORREF probe = RGB(1, 2, 3);
    bool drawable = false;
    for (DWORD start = GetTickCount(); !drawable && GetTickCount() - start < 60000; Pump(20)) {
      HDC dc = GetDC(window_);
      SetPixel(dc, 0, 0, probe);
      drawable = GetPixel(dc, 0, 0) == probe;
      ReleaseDC(window_, dc);
    }
    EXPECT_TRUE(drawable) << "the test window never became drawable";
  }
  void TearDown() override {
    if (window_) DestroyWindow(window_);
    for (HMODULE m : modules_) FreeLibrary(m);
  }

  // The fixture DLL holding tests/ui/gif/<name>.gif as "GIF" 134.
  HMODULE Fixture(const wchar_t* name) {
    HMODULE m = LoadLibraryExW((BinDir() + L"gif_fixture_" + name + L".dll").c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE);
    EXPECT_NE(m, nullptr) << br_test::Narrow(name);
    if (m) modules_.push_back(m);
    return m;
  }

  static void Pump(DWORD ms) {
    const DWORD start = GetTickCount();
    do {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(5);
    } while (GetTickCount() - start < ms);
  }

  COLORREF PixelAt(int x, int y) {
    HDC dc = GetDC(window_);
    COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(window_, dc);
    return c;
  }

  // Samples the pixel at (x, y) every few milliseconds for `ms`, or until `enough`
  // holds for what was seen, and returns the runs of one colour, times relative to the
  // first sample.
  template <typename Enough>
  std::vector<Segment> Watch(int x, int y, DWORD ms, Enough enough) {
    std::vector<Segment> runs;
    const DWORD start = GetTickCount();
    for (DWORD now = 0; now < ms && !enough(runs); now = GetTickCount() - start) {
      Colour c = Classify(PixelAt(x, y));
      if (runs.empty() || runs.back().colour != c) {
        if (!runs.empty()) runs.back().endMs = now;
        runs.push_back({c, now, now});
      }
      runs.back().endMs = now;
      Pump(0);
      Sleep(4);
    }
    return runs;
  }

  std::vector<Segment> Watch(int x, int y, DWORD ms) {
    return Watch(x, y, ms, [](const std::vector<Segment>&) { return false; });
  }

  static std::string Describe(const std::vector<Segment>& runs) {
    std::string out;
    for (const Segment& s : runs)
      out += std::string(kColourNames[s.colour]) + ":" + std::to_string(s.Length()) + " ";
    return out;
  }

  static ULONG_PTR token_;
  HWND window_ = nullptr;
  std::vector<HMODULE> modules_;
};

ULONG_PTR GifAnimatorTest::token_ = 0;

TEST(GifAnimatorFrameWait, FloorOf100MsAndNoEndlessWait) {
  struct Case {
    UINT delay;
    DWORD ms;
  };
  for (const Case& c : {Case{0, 100}, Case{9, 100}, Case{10, 100}, Case{11, 110}, Case{25, 250},
                        Case{500, 5000}, Case{0x7FFFFFFF, INFINITE - 1}, Case{0xFFFFFFFF, INFINITE - 1}}) {
    EXPECT_EQ(CGifAnimator::FrameWaitMs(c.delay), c.ms) << c.delay;
  }
}

// The program's own strip, read from BugReport.exe's resources as GDI+ decodes it.
TEST_F(GifAnimatorTest, ProgramStripIs140By9With20FramesOfDelay0) {
  br::ScopedLibrary reporter(
      LoadLibraryExW((BinDir() + L"BugReport.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(reporter);
  CGifAnimator strip(reporter.get());
  ASSERT_TRUE(strip.IsInitialized());
  EXPECT_EQ(strip.GetWidth(), 140u);
  EXPECT_EQ(strip.GetHeight(), 9u);
  ASSERT_EQ(strip.GetFrameCount(), 20u);
  for (UINT i = 0; i < 20; ++i) EXPECT_EQ(strip.GetFrameDelay(i), 0u) << i;
}

// Frames come in turn, each for ten times its delay but at least 100 ms: the second
// frame of "colours" has a delay of 25 and stays 250 ms. "no_delay" has no delay
// property at all: every frame gets the floor.
TEST_F(GifAnimatorTest, FramesInTurnAtTheirDelays) {
  struct Case {
    const wchar_t* fixture;
    std::vector<Colour> cycle;
    std::vector<UINT> delays;
  };
  for (const Case& c : {Case{L"colours", {kRed, kGreen, kBlue, kYellow}, {0, 25, 0, 0}},
                        Case{L"no_delay", {kRed, kGreen}, {0, 0}}}) {
    SCOPED_TRACE(br_test::Narrow(c.fixture));
    CGifAnimator animator(Fixture(c.fixture));
    ASSERT_EQ(animator.GetFrameCount(), c.cycle.size());
    for (size_t i = 0; i < c.delays.size(); ++i) EXPECT_EQ(animator.GetFrameDelay(i), c.delays[i]);
    animator.Start(window_, 10, 4, 40);
    ASSERT_TRUE(animator.IsRunning());
    // A busy machine stretches frames: watch until eight runs came, at most 60 s.
    std::vector<Segment> runs =
        Watch(30, 8, 60000, [](const std::vector<Segment>& seen) { return seen.size() >= 8; });
    // Whole runs only: the first and the last were cut by the watch.
    ASSERT_GE(runs.size(), 8u) << "waited 60 s for eight frames: " << Describe(runs);
    std::vector<DWORD> floor, longer;
    for (size_t i = 1; i + 1 < runs.size(); ++i) {
      ASSERT_NE(runs[i].colour, kOther) << Describe(runs);
      const size_t at = std::find(c.cycle.begin(), c.cycle.end(), runs[i].colour) - c.cycle.begin();
      EXPECT_EQ(runs[i + 1].colour, c.cycle[(at + 1) % c.cycle.size()]) << "out of turn: " << Describe(runs);
      (c.delays[at] == 25 ? longer : floor).push_back(runs[i].Length());
    }
    // Lower bounds only: a busy machine stretches frames, it never shortens them much.
    EXPECT_GE(Median(floor), 70u) << Describe(runs);
    if (!longer.empty()) {
      EXPECT_GE(Median(longer), 200u) << Describe(runs);
      EXPECT_GE(Median(longer), Median(floor) * 3 / 2) << Describe(runs);
    }
  }
}

// Stopping takes at most one frame's drawing, however long the frame: after the
// animator is gone the pixels stay as they are, also mid-way through a 30 s frame.
TEST_F(GifAnimatorTest, StopsWithinOneFrame) {
  for (const wchar_t* fixture : {L"colours", L"long_frame"}) {
    SCOPED_TRACE(br_test::Narrow(fixture));
    auto animator = std::make_unique<CGifAnimator>(Fixture(fixture));
    animator->Start(window_, 10, 4, 40);
    ASSERT_TRUE(animator->IsRunning());
    std::vector<Segment> before = Watch(30, 8, 60000, [](const std::vector<Segment>& seen) {
      return !seen.empty() && seen.back().colour != kOther;
    });
    ASSERT_NE(before.back().colour, kOther) << "waited 60 s for a frame: " << Describe(before);
    const DWORD start = GetTickCount();
    animator.reset();
    // Not the rest of a 30 s frame (whatever the machine's speed, far less than half).
    EXPECT_LT(GetTickCount() - start, 15000u);
    // Repaint the background, then make sure no frame comes back.
    InvalidateRect(window_, nullptr, TRUE);
    UpdateWindow(window_);
    std::vector<Segment> after = Watch(30, 8, 450);
    EXPECT_EQ(after.size(), 1u) << Describe(after);
    EXPECT_EQ(after[0].colour, kOther) << Describe(after);
  }
}

// A single frame draws nothing and logs nothing; a module without the resource logs
// "GIF not initialized"; bytes that do not decode leave an inert animator with one
// line. None of them starts a thread, and each goes without a hang.
TEST_F(GifAnimatorTest, ImagesThatCannotAnimate) {
  struct Case {
    const wchar_t* fixture;  // null: this test program, which has no GIF resource
    bool initialized;
    UINT frames;
    const wchar_t* line;  // the beginning of the line Start or the load writes, or null
  };
  const std::wstring notInitialized = L"GIF not initialized";
  for (const Case& c : {Case{L"single", true, 1, nullptr}, Case{nullptr, false, 0, L"GIF not initialized"},
                        Case{L"broken", true, 0, L"GIF could not be decoded"}}) {
    SCOPED_TRACE(c.fixture ? br_test::Narrow(c.fixture) : "no resource");
    const std::vector<std::wstring> linesBefore = OwnLogLines();
    {
      CGifAnimator animator(c.fixture ? Fixture(c.fixture) : GetModuleHandleW(nullptr));
      EXPECT_EQ(animator.IsInitialized(), c.initialized);
      EXPECT_EQ(animator.GetFrameCount(), c.frames);
      animator.Start(window_, 10, 4, 40);
      EXPECT_FALSE(animator.IsRunning());
      std::vector<Segment> runs = Watch(30, 8, 300);
      EXPECT_EQ(runs.size(), 1u) << Describe(runs);
      EXPECT_EQ(runs[0].colour, kOther) << Describe(runs);
    }
    const std::vector<std::wstring> lines = OwnLogLines();
    EXPECT_EQ(CountLines(lines, notInitialized) - CountLines(linesBefore, notInitialized),
              c.fixture ? 0u : 1u);
    if (c.line) {
      EXPECT_EQ(CountLines(lines, c.line) - CountLines(linesBefore, c.line), 1u)
          << "missing log line: " << br_test::Narrow(c.line);
    }
  }
}

// The window goes first (as the dialog's does): the thread finds no device context,
// draws nothing, and stops at its next wait when the animator goes.
TEST_F(GifAnimatorTest, WindowClosedBeforeTheAnimatorGoes) {
  for (const wchar_t* fixture : {L"colours", L"long_frame"}) {
    SCOPED_TRACE(br_test::Narrow(fixture));
    HWND target = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, 60, 24,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(target, nullptr);
    auto animator = std::make_unique<CGifAnimator>(Fixture(fixture));
    animator->Start(target, 0, 0, -1);
    ASSERT_TRUE(animator->IsRunning());
    Pump(150);
    DestroyWindow(target);
    Pump(350);  // frames come and find no window
    const DWORD start = GetTickCount();
    animator.reset();
    EXPECT_LT(GetTickCount() - start, 1000u);
  }
}

}  // namespace
