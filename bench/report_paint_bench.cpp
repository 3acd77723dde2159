// Paint time of the report dialog with a server message of 100, 10 000 and 500 000
// characters, Latin words and Chinese text.
//   report_paint_bench.exe [repeats]   (default 5; needs a display)
// Runs the real dialog (template 131) with services that answer the first report at
// once with the message, then, on the dialog's own thread, invalidates the whole
// window and paints it with UpdateWindow `repeats` times per message. Prints the
// median and best milliseconds per paint.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "i18n/string_table.h"
#include "ui/report_dlg.h"

namespace {

// Answers the first report with `message` and otherwise does nothing.
class PaintServices : public ReportDlgServices {
 public:
  explicit PaintServices(std::string message) { config_.nRet = 1; config_.updateMessage = std::move(message); }
  uint32_t Uin() override { return 9; }
  bool IsNuvoExe() override { return true; }
  std::wstring AppCallName() override { return L"Nuvo"; }
  std::wstring CrashHash() override { return L"0123456789ABCDEF0123456789ABCDEF"; }
  bool InternalMode() override { return true; }  // no timer ends a crashed process
  ReportFileSet Files() override { return ReportFileSet(); }
  bool AckReceived() override { return true; }
  ServerConfig ConfigCopy() override { return config_; }
  void EndCrashProcess() override {}
  bool UpdateCrashApp() override { return true; }
  bool DownloadAssitTools() override { return true; }
  bool OpenUrlWithDefBrowser(const std::wstring&) override { return true; }
  int SendCMD4(const std::wstring&, const std::wstring&, bool) override { return 1; }
  int SendCMD5(int) override { return 1; }
  void Consent(bool) override {}

 private:
  ServerConfig config_;
};

int g_repeats = 5;
std::vector<double> g_paintMs;

BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (wcscmp(name, L"#32770") != 0) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

// Runs on the dialog's thread from its modal loop, once the dialog is up.
void CALLBACK PaintRounds(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND dialog = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), FindDialog, reinterpret_cast<LPARAM>(&dialog));
  // A window that is not shown yet has nothing to paint.
  if (!dialog || !IsWindowVisible(dialog)) return;
  KillTimer(nullptr, timer);
  for (int i = 0; i < g_repeats; ++i) {
    InvalidateRect(dialog, nullptr, TRUE);
    const double start = bench::Seconds();
    UpdateWindow(dialog);
    g_paintMs.push_back((bench::Seconds() - start) * 1000.0);
  }
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
}

std::string Repeat(const std::string& piece, size_t characters, size_t bytesPerCharacter) {
  std::string text;
  while (text.size() / bytesPerCharacter < characters) text += piece;
  return text.substr(0, characters * bytesPerCharacter);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1) g_repeats = std::max(1, _wtoi(argv[1]));
  SetRecordLcid(2052);
  // Only ASCII and three-byte UTF-8 characters, so a byte count gives the length.
  const struct {
    const char* name;
    std::string piece;
    size_t bytesPerCharacter;
  } kinds[] = {
      {"latin", "This problem has been fixed in the latest version. Please upgrade now. ", 1},
      {"chinese", "检测到当前问题已经在最新版中修复建议您升级到最新版本", 3},
  };
  for (const auto& kind : kinds) {
    for (size_t characters : {size_t(100), size_t(10000), size_t(500000)}) {
      PaintServices services(Repeat(kind.piece, characters, kind.bytesPerCharacter));
      g_paintMs.clear();
      SetTimer(nullptr, 0, 10, PaintRounds);
      const double open = bench::Seconds();
      CReportDlg dialog(TRUE, services);
      if (dialog.DoModal() == -1) {
        std::fprintf(stderr, "the dialog could not be made (no display?)\n");
        return 1;
      }
      const double total = bench::Seconds() - open;
      if (g_paintMs.empty()) return 1;
      std::vector<double> sorted = g_paintMs;
      std::sort(sorted.begin(), sorted.end());
      std::printf("%-8s %7zu characters: paint median %9.2f ms, best %9.2f ms (%d paints; dialog open %.2f s)\n",
                  kind.name, characters, sorted[sorted.size() / 2], sorted.front(),
                  static_cast<int>(sorted.size()), total);
      std::fflush(stdout);
    }
  }
  return 0;
}
