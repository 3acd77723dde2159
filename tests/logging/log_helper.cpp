// Test helper: a program that logs through the process-wide writer, so the tests can
// drive what depends on the command line, the start and the exit of a process.
//
//   log_helper lines <n> <info-file> [log options]
//       logs "line 1" .. "line <n>"; notes the log file's size after each line
//   log_helper serve <info-file> [log options]
//       logs "ready", then "tick <k>" every 50 ms while pumping messages, so the
//       message window answers; ends on WM_QUIT to its thread or after 120 s
//
// The info file (UTF-8) holds "path=", "pid=", "runid=", "base=", "sizes=" lines,
// written before exit (the writer's exit flush comes after it). "serve" rewrites it
// after every tick with "ticks=<k>", so a test can wait for ticks to have happened.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/log.h"
#include "logging/log_writer.h"

#ifdef BR_HELPER_NO_LOG
// The writer switches itself off in a program that exports this.
extern "C" __declspec(dllexport) void NoZVLog() {}
#endif

namespace {

long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string Utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

// Written beside the info file and moved over it, so a reader never sees half of it.
void WriteInfo(const wchar_t* infoPath, const std::string& sizes, int ticks = 0) {
  br::LogWriter& writer = br::GetLogWriter();
  char head[160];
  std::snprintf(head, sizeof(head), "pid=%lu\nrunid=%08X\nbase=0x%X\nticks=%d\n",
                GetCurrentProcessId(), br::GetLogRunId(),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))),
                ticks);
  std::string text = "path=" + Utf8(writer.FilePath()) + "\n" + head + "sizes=" + sizes + "\n";
  std::wstring temp = std::wstring(infoPath) + L".tmp";
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(temp.c_str(), infoPath, MOVEFILE_REPLACE_EXISTING);
}

int Lines(int count, const wchar_t* infoPath) {
  std::string sizes;
  for (int i = 1; i <= count; ++i) {
    Log(BR_LOG_MODULE, L"line %d", i);
    if (i > 1) sizes += ",";
    sizes += std::to_string(FileSize(br::GetLogWriter().FilePath()));
  }
  WriteInfo(infoPath, sizes);
  return 0;
}

int Serve(const wchar_t* infoPath) {
  Log(BR_LOG_MODULE, L"ready");
  WriteInfo(infoPath, "");
  UINT_PTR timer = SetTimer(nullptr, 0, 50, nullptr);
  DWORD start = GetTickCount();
  int tick = 0;
  MSG msg;
  while (GetTickCount() - start < 120000 && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) {
      Log(BR_LOG_MODULE, L"tick %d", ++tick);
      WriteInfo(infoPath, "", tick);
    }
    DispatchMessageW(&msg);
  }
  KillTimer(nullptr, timer);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 4 && wcscmp(argv[1], L"lines") == 0) return Lines(_wtoi(argv[2]), argv[3]);
  if (argc >= 3 && wcscmp(argv[1], L"serve") == 0) return Serve(argv[2]);
  std::fprintf(stderr, "usage: log_helper lines <n> <info> | serve <info> [log options]\n");
  return 3;
}
