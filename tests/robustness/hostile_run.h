// Running hostile_host.exe against the real reporter and following both to their end.
// Header-only: shared by the robustness test programs.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "base/scoped_handle.h"
#include "support/test_util.h"

namespace hostile {

using Fields = std::map<std::string, std::string>;

// How long the reporter may take at most, by its own limits, to release the host: two
// dumps at their time limit, the walk and the text, and a margin as large again for
// the walk and the text on a loaded machine.
constexpr DWORD kReporterLimitMs = 120000;
// How long a reporter that released its host is followed further. What it does after
// the release (the server exchange) is not what these runs are about; the lines up to
// the release are on disk by then.
constexpr DWORD kAfterReleaseMs = 1000;

struct Run {
  bool started = false;
  bool hostTimedOut = false;      // the host did not end within the limit
  DWORD hostExit = 0;
  std::string output;
  Fields outcome;                 // key=value pairs of the host's "hostile:" line
  bool reporterFollowed = false;  // the host handed us the reporter's handle
  bool reporterTimedOut = false;
  // Released the host, then still in its report run (talking to a server that is not
  // there, say) when the test stopped waiting: ended by the test.
  bool reporterStillReporting = false;
  DWORD reporterExit = 0;
  DWORD totalMs = 0;              // from the host's start to the end of both
};

inline Fields ParseOutcome(const std::string& output) {
  Fields fields;
  size_t at = output.find("hostile: outcome=");
  if (at == std::string::npos) return fields;
  std::istringstream in(output.substr(at + 9, output.find('\n', at) - at - 9));
  std::string item;
  while (in >> item) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) fields[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return fields;
}

// Starts `cmd` with its stdout and stderr into `outPath`; the process handle, or empty.
inline br::ScopedKernelHandle StartToFile(std::wstring cmd, const std::wstring& outPath) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  br::ScopedFileHandle out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr));
  if (!out) return br::ScopedKernelHandle();
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out.get();
  si.hStdError = out.get();
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return br::ScopedKernelHandle();
  }
  CloseHandle(pi.hThread);
  return br::ScopedKernelHandle(pi.hProcess);
}

// Starts hostile_host.exe with `args` (after the options every case gets), stdout into
// a file of its own; waits for the host and then for the reporter it started.
inline Run RunHost(const std::wstring& args, const std::wstring& tag) {
  Run run;
  const std::wstring dir = br_test::MakeTempSubdir(L"h_" + tag);
  const std::wstring outPath = dir + L"stdout.txt";
  std::wstring cmd = br_test::Quote(br_test::BinDir() + L"hostile_host.exe") + L" --parent " +
                     std::to_wstring(GetCurrentProcessId()) + L" --wait-ms " +
                     std::to_wstring(kReporterLimitMs) + L" " + args;
  const DWORD start = GetTickCount();
  br::ScopedKernelHandle process = StartToFile(cmd, outPath);
  if (!process) return run;
  run.started = true;
  if (WaitForSingleObject(process.get(), kReporterLimitMs + 10000) != WAIT_OBJECT_0) {
    run.hostTimedOut = true;
    TerminateProcess(process.get(), 259);
    WaitForSingleObject(process.get(), 5000);
  }
  GetExitCodeProcess(process.get(), &run.hostExit);
  br_test::ReadFileBytes(outPath, &run.output);
  run.outcome = ParseOutcome(run.output);
  auto handle = run.outcome.find("reporter_handle");
  if (handle != run.outcome.end()) {
    br::ScopedKernelHandle reporter(
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoul(handle->second, nullptr, 16))));
    if (reporter) {
      run.reporterFollowed = true;
      const bool released = run.outcome["outcome"] == "released";
      if (WaitForSingleObject(reporter.get(), released ? kAfterReleaseMs : kReporterLimitMs) != WAIT_OBJECT_0) {
        (released ? run.reporterStillReporting : run.reporterTimedOut) = true;
        TerminateProcess(reporter.get(), 259);
        WaitForSingleObject(reporter.get(), 5000);
      }
      GetExitCodeProcess(reporter.get(), &run.reporterExit);
    }
  }
  run.totalMs = GetTickCount() - start;
  return run;
}

// What a run must come to.
enum class Expect {
  kReport,  // the reporter releases the host through the event and ends with 0
  kRefuse,  // the reporter ends with 2 at once; the host is let go by its end
};

// Empty when `run` came to `expect`; else what went wrong.
inline std::string Check(const Run& run, Expect expect) {
  std::string why;
  if (!run.started) return "host not started";
  if (run.hostTimedOut) why += "host hung; ";
  if (!run.reporterFollowed) why += "reporter not followed; ";
  if (run.reporterTimedOut) why += "reporter hung; ";
  const std::string outcome = run.outcome.count("outcome") ? run.outcome.at("outcome") : "(none)";
  if (expect == Expect::kReport) {
    if (outcome != "released") why += "host not released (" + outcome + "); ";
    if (run.reporterExit != 0 && !run.reporterStillReporting) {
      why += "reporter exit " + std::to_string(run.reporterExit) + "; ";
    }
  } else {
    if (outcome != "reporter-exited") why += "outcome " + outcome + "; ";
    if (run.reporterExit != 2) why += "reporter exit " + std::to_string(run.reporterExit) + "; ";
  }
  if (!why.empty()) why += "output: " + run.output;
  return why;
}

// The folder the reporter's log files are in.
inline std::wstring LogDir() {
  wchar_t appData[MAX_PATH] = {};
  SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, TRUE);
  return std::wstring(appData) + L"\\Velmora\\Logs\\";
}

// The reporter under a name of its own, so its log file is the run's alone.
class ReporterCopy {
 public:
  explicit ReporterCopy(const std::wstring& tag)
      : name_(L"BugReportRb" + tag + L"_" + std::to_wstring(GetCurrentProcessId())) {
    ok_ = CopyFileW((br_test::BinDir() + L"BugReport.exe").c_str(), path().c_str(), FALSE) != FALSE;
    DeleteFileW(logPath().c_str());
  }
  ~ReporterCopy() {
    DeleteFileW(path().c_str());
    DeleteFileW(logPath().c_str());
  }
  bool ok() const { return ok_; }
  std::wstring path() const { return br_test::BinDir() + name_ + L".exe"; }
  std::wstring logPath() const { return LogDir() + name_ + L".zlg"; }
  // The log decoded to text by zlgview.exe; empty when there is none.
  std::string LogText() const {
    const std::wstring out = br_test::MakeTempSubdir(L"log_" + name_) + L"log.txt";
    {
      br::ScopedKernelHandle view = StartToFile(
          br_test::Quote(br_test::BinDir() + L"zlgview.exe") + L" " + br_test::Quote(logPath()), out);
      if (view && WaitForSingleObject(view.get(), 30000) != WAIT_OBJECT_0) {
        TerminateProcess(view.get(), 259);
      }
    }
    std::string text;
    br_test::ReadFileBytes(out, &text);
    return text;
  }

 private:
  std::wstring name_;
  bool ok_ = false;
};

}  // namespace hostile

#include <atomic>
#include <thread>
#include <vector>

namespace hostile {

struct Case {
  std::string name;
  std::wstring args;
  // Decides the expected outcome once the host has said how it laid the record out;
  // null for a fixed expectation.
  Expect (*decide)(const Run&) = nullptr;
  Expect expect = Expect::kReport;
};

struct Result {
  Run run;
  Expect expect = Expect::kReport;
  std::string failure;  // empty when the case came out as expected
};

// Runs every case, `workers` at a time. Each case starts a host and a reporter of its
// own; they share nothing but the log file of the reporter's name.
inline std::vector<Result> RunAll(const std::vector<Case>& cases, int workers) {
  std::vector<Result> results(cases.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&]() {
      for (size_t i; (i = next.fetch_add(1)) < cases.size();) {
        Result& r = results[i];
        r.run = RunHost(cases[i].args, br_test::Widen(cases[i].name));
        r.expect = cases[i].decide ? cases[i].decide(r.run) : cases[i].expect;
        r.failure = Check(r.run, r.expect);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

// The figures of a run, printed for the record: cases, outcomes, the longest run.
inline void PrintFigures(const char* what, const std::vector<Case>& cases,
                         const std::vector<Result>& results) {
  int reports = 0, refusals = 0, failures = 0, stillReporting = 0;
  DWORD longest = 0;
  size_t longestAt = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    (results[i].expect == Expect::kReport ? reports : refusals)++;
    if (!results[i].failure.empty()) ++failures;
    if (results[i].run.reporterStillReporting) ++stillReporting;
    if (results[i].run.totalMs > longest) {
      longest = results[i].run.totalMs;
      longestAt = i;
    }
  }
  std::printf("%s: %zu cases, %d reports (%d still reporting %lu ms after the release), %d refusals, "
              "%d not as expected; longest run %lu ms (%s)\n",
              what, results.size(), reports, stillReporting, static_cast<unsigned long>(kAfterReleaseMs),
              refusals, failures, static_cast<unsigned long>(longest),
              results.empty() ? "-" : cases[longestAt].name.c_str());
}

// The outcome a loaded record comes to by the reporter's record checks: refused when its
// size is out of range, its bytes cannot all be read, or an offset is not below it.
inline Expect ByRecordChecks(const Run& run) {
  auto number = [&run](const char* key) -> uint64_t {
    auto it = run.outcome.find(key);
    return it == run.outcome.end() ? 0 : std::stoull(it->second);
  };
  const uint64_t size = number("dwSize");
  if (size >= 0x100000 || size < 1528 || number("readable") != 1) return Expect::kRefuse;
  auto it = run.outcome.find("offsets");
  if (it == run.outcome.end()) return Expect::kRefuse;
  std::istringstream in(it->second);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (std::stoull(item) >= size) return Expect::kRefuse;
  }
  return Expect::kReport;
}

}  // namespace hostile
