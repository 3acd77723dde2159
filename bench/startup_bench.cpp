// The reporter's start-up stage against what it cannot do without, on real crashes:
//   - the start-up stage (suspension of the crashed process, first dump, stack walk,
//     report text, middle dump, resumption) beside two
//     bare MiniDumpWriteDump calls of the same two kinds on the same crash;
//   - a 5000-level walk beside one page-wise read of the same stack plus the symbol
//     engine's fixed start-up (SymInitialize and SymCleanup).
//   - the host library's waiting reporter: what it costs the host at install time
//     (time, the reporter's memory and handles) and the crash-to-release time with it
//     and with the reporter started at the crash.
// Run without arguments: it makes testhost.exe crash (a deep recursion, so the walk has
// 5000 levels to go) with this program as its reporter, a few times, and prints the
// median and best of both ratios. Started by the host (/buginfo:...) it measures one
// crash and writes "key=value" lines to the file named by BR_BENCH_OUT.
#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/crash_artefacts.h"
#include "analysis/process_memory.h"
#include "analysis/stack_walk.h"
#include "core/bug_report_info.h"
#include "core/process_control.h"
#include "core/report_files.h"
#include "host/bug_host.h"

#include "bench_timing.h"

namespace {

// Each crash that measures fully gives three stage ratios but only one walk ratio, so five crashes
// yield at most 15 and 5 samples for the medians.
constexpr int kCrashes = 5;
constexpr int kRoundsPerCrash = 3;

std::wstring Env(const wchar_t* name) {
  // When the value does not fit, GetEnvironmentVariableW returns the size it needs, which is 1024
  // or more here. The range check below turns that case, an unset variable and an empty one into
  // an empty string.
  wchar_t value[1024] = {};
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

std::wstring TempDir() {
  // GetTempPathW ends its result with a backslash, so callers append a file name directly.
  wchar_t path[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, path);
  return path;
}

std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Returns the milliseconds for one dump, with creating and closing the file inside the measured
// span.
double BareDump(const std::wstring& path, DWORD type) {
  CBugReportInfo& info = CBugReportInfo::Instance();
  const br::BugInfoBlock* r = info.BugInfo();
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = r->dwCrashThreadId;
  // This is an address in the crashed process, stored as 32 bits and widened here. ClientPointers
  // = TRUE makes the dump engine read it from that process; with FALSE it would be taken as an
  // address in this one.
  exception.ExceptionPointers =
      reinterpret_cast<PEXCEPTION_POINTERS>(static_cast<UINT_PTR>(r->pExceptionPointers));
  exception.ClientPointers = TRUE;
  const double start = bench::Seconds();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  MiniDumpWriteDump(info.CrashProcess(), r->dwProcessId, file, static_cast<MINIDUMP_TYPE>(type),
                    &exception, nullptr, nullptr);
  CloseHandle(file);
  return (bench::Seconds() - start) * 1000;
}

// One crash: alternating rounds of the bare pair and the start-up stage, then the walk.
int MeasureOneCrash() {
  CBugReportInfo& info = CBugReportInfo::Instance();
  if (!info.PaseCmdLine()) return 2;
  const br::BugInfoBlock* r = info.BugInfo();
  SetPlainReportFileNames(false);
  const std::wstring dir = TempDir();
  std::string out;
  char line[200];
  for (int round = 0; round < kRoundsPerCrash; ++round) {
    const double bare = BareDump(dir + L"bare.dmp", 0x20) + BareDump(dir + L"bareMid.dmp", 0x60);
    const double start = bench::Seconds();
    {
      // As in a run: the crashed process stands still for the whole stage.
      ProcessSuspension suspension;
      suspension.Suspend(info.CrashProcess());
      info.CreateCrashArtefacts();
    }
    const double stage = (bench::Seconds() - start) * 1000;
    const CrashArtefactTimings t = GetLastCrashArtefactTimings();
    std::snprintf(line, sizeof(line), "round=%.1f %.1f %.1f %.1f\n", bare, stage, t.walkMs, t.textMs);
    out += line;
  }

  // The walk's reading pattern without the walk: the stack page by page from ESP.
  HANDLE process = info.CrashProcess();
  const uint32_t teb = r->pTeb;
  uint32_t stackBase = 0;
  SIZE_T got = 0;
  ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<UINT_PTR>(teb + 4)), &stackBase, 4, &got);
  double pagewise = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t0 = bench::Seconds();
    std::vector<uint8_t> page(0x1000);
    for (uint32_t at = r->ContextRecord.Esp & ~0xFFFu; at < stackBase; at += 0x1000) {
      ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<UINT_PTR>(at)), page.data(),
                        page.size(), &got);
    }
    pagewise = std::min(pagewise, (bench::Seconds() - t0) * 1000);
  }
  double symbols = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t0 = bench::Seconds();
    SymInitialize(process, nullptr, FALSE);
    SymCleanup(process);
    symbols = std::min(symbols, (bench::Seconds() - t0) * 1000);
  }
  double walkMs = 1e9;
  int levels = 0;
  for (int i = 0; i < 3; ++i) {
    br::ProcessPageCache cache(process);
    const double t0 = bench::Seconds();
    br::StackWalkResult walk = br::WalkCrashedThread(
        process, r->dwCrashThreadId, r->ContextRecord,
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->ExceptionRecord.ExceptionAddress)), 5000,
        cache.AsReadMemory());
    walkMs = std::min(walkMs, (bench::Seconds() - t0) * 1000);
    levels = walk.levels;
  }
  std::snprintf(line, sizeof(line), "walk=%.1f levels=%d pagewise=%.2f stack_kb=%lu symbols=%.1f\n", walkMs,
                levels, pagewise, static_cast<unsigned long>((stackBase - r->ContextRecord.Esp) / 1024), symbols);
  out += line;
  FILE* f = _wfopen(Env(L"BR_BENCH_OUT").c_str(), L"wb");
  if (f) {
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
  }
  SetEvent(info.ExitEvent());
  return 0;
}

// Started as "/install waiting|atcrash": installs the host library as a host does and
// writes how long that took and, with a waiting reporter, that reporter's memory and
// handles once it has settled.
int MeasureInstall(bool waiting) {
  const std::wstring self = SelfPath();
  br_host::ReporterSettings settings;
  settings.record.appName = L"startupbench";
  settings.reporterPath = self.substr(0, self.find_last_of(L'\\') + 1) + L"BugReport.exe";
  settings.waitingReporter = waiting;
  const double t0 = bench::Seconds();
  const bool installed = br_host::InstallCrashReporter(settings);
  const double installMs = (bench::Seconds() - t0) * 1000;
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  DWORD handles = 0;
  if (waiting && br_host::WaitingReporterProcessId()) {
    HANDLE reporter = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                  br_host::WaitingReporterProcessId());
    Sleep(1000);  // its start-up is over by then; it does nothing more until a crash
    if (reporter) {
      GetProcessMemoryInfo(reporter, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory));
      GetProcessHandleCount(reporter, &handles);
      CloseHandle(reporter);
    }
  }
  char line[200];
  std::snprintf(line, sizeof(line), "install=%d %.2f %lu %lu %lu\n", installed ? 1 : 0, installMs,
                static_cast<unsigned long>(memory.WorkingSetSize / 1024),
                static_cast<unsigned long>(memory.PrivateUsage / 1024), static_cast<unsigned long>(handles));
  FILE* f = _wfopen(Env(L"BR_BENCH_OUT").c_str(), L"wb");
  if (f) {
    std::fputs(line, f);
    fclose(f);
  }
  return 0;
}

// Runs `cmd` with its output into `outPath` and waits for its end (5 minutes at most).
bool RunToFile(std::wstring cmd, const std::wstring& outPath) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi = {};
  const BOOL started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(out);
  if (!started) return false;
  WaitForSingleObject(pi.hProcess, 300000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

std::string ReadText(const std::wstring& path) {
  std::string text;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

double Median(std::vector<double> v);

// The waiting reporter's costs and both crash-to-release times.
void MeasureWaitingReporter(const std::wstring& dir, const std::wstring& self) {
  for (int waiting = 0; waiting < 2; ++waiting) {
    std::vector<double> installMs, releaseMs;
    unsigned long workingKb = 0, privateKb = 0, handles = 0;
    for (int i = 0; i < kCrashes; ++i) {
      // Files of each run's own: a waiting reporter may still hold the last run's output
      // open for a moment after its host has gone.
      const std::wstring run = std::to_wstring(waiting) + L"_" + std::to_wstring(i) + L".txt";
      const std::wstring outPath = TempDir() + L"startup_bench_install" + run;
      const std::wstring stdoutPath = TempDir() + L"startup_bench_stdout" + run;
      SetEnvironmentVariableW(L"BR_BENCH_OUT", outPath.c_str());
      DeleteFileW(outPath.c_str());
      RunToFile(L"\"" + self + L"\" /install " + (waiting ? L"waiting" : L"atcrash"), stdoutPath);
      int installed = 0;
      double ms = 0;
      if (std::sscanf(ReadText(outPath).c_str(), "install=%d %lf %lu %lu %lu", &installed, &ms, &workingKb, &privateKb,
                      &handles) == 5 && installed) {
        installMs.push_back(ms);
      }
      const std::wstring hostOut = TempDir() + L"startup_bench_host" + run;
      RunToFile(L"\"" + dir + L"testhost.exe\" read-av --flags 7 --wait-ms 60000" + (waiting ? L" --waiting" : L""),
                hostOut);
      const std::string out = ReadText(hostOut);
      const size_t at = out.find("report_ms=");
      if (at != std::string::npos) releaseMs.push_back(std::atof(out.c_str() + at + 10));
    }
    std::printf("%s: install %.2f ms (median of %zu)", waiting ? "waiting reporter" : "reporter started at the crash",
                Median(installMs), installMs.size());
    if (waiting) {
      // Wine reports neither private bytes nor the handle count of another process (0).
      std::printf(", the waiting reporter holds %lu KB working set, %lu KB private, %lu handles", workingKb,
                  privateKb, handles);
    }
    std::printf("; crash to release %.0f ms (median of %zu)\n", Median(releaseMs), releaseMs.size());
  }
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: {1, 2, 3, 4} gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Drive() {
  const std::wstring self = SelfPath();
  const std::wstring dir = self.substr(0, self.find_last_of(L'\\') + 1);
  const std::wstring outPath = TempDir() + L"startup_bench.txt";
  SetEnvironmentVariableW(L"BR_BENCH_OUT", outPath.c_str());
  std::vector<double> stageRatios, walkRatios, betweenDumps;
  for (int crash = 0; crash < kCrashes; ++crash) {
    DeleteFileW(outPath.c_str());
    std::wstring cmd = L"\"" + dir + L"testhost.exe\" recursion --depth 5200 --flags 3 --reporter \"" + self + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      std::printf("cannot start testhost.exe (%lu)\n", GetLastError());
      return 1;
    }
    WaitForSingleObject(pi.hProcess, 300000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    FILE* f = _wfopen(outPath.c_str(), L"rb");
    if (!f) {
      std::printf("crash %d: no measurement\n", crash);
      continue;
    }
    char line[256];
    while (std::fgets(line, sizeof(line), f)) {
      double bare = 0, stage = 0, walk = 0, pagewise = 0, symbols = 0;
      int levels = 0;
      unsigned long kb = 0;
      double walkPart = 0, textPart = 0;
      if (std::sscanf(line, "round=%lf %lf %lf %lf", &bare, &stage, &walkPart, &textPart) == 4) {
        stageRatios.push_back(stage / bare);
        betweenDumps.push_back(walkPart + textPart);
        std::printf("crash %d: start-up stage %.0f ms (walk %.0f, text %.0f), two bare dumps %.0f ms, ratio %.2f\n",
                    crash, stage, walkPart, textPart, bare, stage / bare);
      } else if (std::sscanf(line, "walk=%lf levels=%d pagewise=%lf stack_kb=%lu symbols=%lf", &walk, &levels,
                             &pagewise, &kb, &symbols) == 5) {
        walkRatios.push_back(walk / (pagewise + symbols));
        std::printf("crash %d: walk of %d levels %.1f ms; page-wise read of %lu KB %.2f ms + symbol engine "
                    "start-up %.1f ms; ratio %.2f\n",
                    crash, levels, walk, kb, pagewise, symbols, walk / (pagewise + symbols));
      }
    }
    std::fclose(f);
  }
  if (stageRatios.empty() || walkRatios.empty()) return 1;
  std::printf("start-up stage / two bare dumps: median %.2f, best %.2f (goal <= 1.10)\n", Median(stageRatios),
              *std::min_element(stageRatios.begin(), stageRatios.end()));
  std::printf("walk and report text between the dumps: median %.0f ms\n", Median(betweenDumps));
  std::printf("5000-level walk / (page-wise read + symbol start-up): median %.2f, best %.2f (goal <= 0.60)\n",
              Median(walkRatios), *std::min_element(walkRatios.begin(), walkRatios.end()));
  MeasureWaitingReporter(dir, self);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]).compare(0, 9, L"/buginfo:") == 0) return MeasureOneCrash();
  if (argc > 2 && std::wstring(argv[1]) == L"/install") return MeasureInstall(std::wstring(argv[2]) == L"waiting");
  return Drive();
}
