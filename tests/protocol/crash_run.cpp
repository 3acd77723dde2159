// crash_run.exe <temp dir> <host exe> <host arguments...>: starts the sample host (a
// copy of testhost.exe, or "-" for the one beside us) with the given arguments and
// TMP/TEMP set to <temp dir> (so the report files land there), follows the reporter it starts until both have ended and prints what it
// saw as key=value lines:
//   host_exit, reporter_seen, reporter_exit, reporter_timed_out,
//   crash_time (wall clock, seconds since 1970, when the host said it crashes),
//   host_ms and reporter_ms (from that moment to each one's end),
//   reporter_peak_working_set, reporter_peak_private (bytes), and the host's output.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "base/scoped_handle.h"
#include "support/test_util.h"

namespace {

constexpr DWORD kLimitMs = 120000;

// One argument quoted so that the C runtime's parser gives it back unchanged.
std::wstring ArgQuote(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

double WallSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return (ticks - 116444736000000000ULL) / 1e7;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 1;
  std::wstring temp = argv[1];
  if (temp.back() != L'\\') temp += L'\\';
  SetEnvironmentVariableW(L"TMP", temp.c_str());
  SetEnvironmentVariableW(L"TEMP", temp.c_str());
  const std::wstring hostExe =
      wcscmp(argv[2], L"-") == 0 ? br_test::BinDir() + L"testhost.exe" : std::wstring(argv[2]);
  std::wstring cmd = ArgQuote(hostExe);
  for (int i = 3; i < argc; ++i) cmd += L" " + ArgQuote(argv[i]);
  std::wstring outPath = temp + L"host_stdout.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  br::ScopedFileHandle out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr));
  if (!out) return 2;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out.get();
  si.hStdError = out.get();
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return 3;
  br::ScopedKernelHandle host(pi.hProcess);
  br::ScopedKernelHandle thread(pi.hThread);
  br::ScopedKernelHandle reporter;
  double crashTime = 0;
  DWORD crashTick = 0;
  const DWORD start = GetTickCount();
  DWORD hostEnd = 0;
  std::string sofar;
  // Polls the host's output for its "crashing" line and its reporter's process id.
  while (GetTickCount() - start < kLimitMs) {
    bool hostDone = WaitForSingleObject(host.get(), 5) == WAIT_OBJECT_0;
    if (hostDone && !hostEnd) hostEnd = GetTickCount();
    if (br_test::ReadFileBytes(outPath, &sofar)) {
      if (!crashTick && sofar.find(" crashing") != std::string::npos) {
        crashTime = WallSeconds();
        crashTick = GetTickCount();
      }
      size_t at = sofar.find("reporter_pid=");
      if (!reporter && at != std::string::npos && sofar.find('\n', at) != std::string::npos) {
        DWORD pid = std::stoul(sofar.substr(at + 13));
        reporter.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                   FALSE, pid));
      }
    }
    if (hostDone) break;
  }
  if (!hostEnd) {
    TerminateProcess(host.get(), 259);
    hostEnd = GetTickCount();
  }
  bool reporterTimedOut = false;
  DWORD reporterEnd = 0, reporterExit = 0;
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  if (reporter) {
    DWORD left = kLimitMs - (GetTickCount() - start);
    if (left > kLimitMs) left = 0;
    if (WaitForSingleObject(reporter.get(), left) != WAIT_OBJECT_0) {
      reporterTimedOut = true;
      TerminateProcess(reporter.get(), 259);
      WaitForSingleObject(reporter.get(), 5000);
    }
    reporterEnd = GetTickCount();
    GetExitCodeProcess(reporter.get(), &reporterExit);
    memory.cb = sizeof(memory);
    GetProcessMemoryInfo(reporter.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                         sizeof(memory));
  }
  DWORD hostExit = 0;
  GetExitCodeProcess(host.get(), &hostExit);
  out.reset();
  br_test::ReadFileBytes(outPath, &sofar);
  if (!crashTick) crashTick = start;
  std::printf("host_exit=%lu\nreporter_seen=%d\nreporter_exit=%lu\nreporter_timed_out=%d\n",
              hostExit, reporter ? 1 : 0, reporterExit, reporterTimedOut ? 1 : 0);
  std::printf("crash_time=%.3f\nhost_ms=%lu\nreporter_ms=%lu\n", crashTime,
              hostEnd - crashTick, reporter ? reporterEnd - crashTick : 0);
  std::printf("reporter_peak_working_set=%lu\nreporter_peak_private=%lu\n",
              static_cast<unsigned long>(memory.PeakWorkingSetSize),
              static_cast<unsigned long>(memory.PeakPagefileUsage));
  std::printf("host_output=%s\n", sofar.c_str());
  return 0;
}
