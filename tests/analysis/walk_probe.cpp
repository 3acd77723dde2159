// Stands in for the reporter when testhost crashes ("--reporter"): loads the crash
// record from its command line like the reporter does, walks the crashed thread,
// builds the report text and writes what it found to the file named by the
// environment variable BR_WALK_PROBE_OUT, one "==name==" section per value (UTF-8).
// With BR_WALK_PROBE_MEASURE=1 it also times the walk without and with the page
// cache. Releases the host at the end.
#include <windows.h>

#include <cstdio>
#include <string>

#include "analysis/process_memory.h"
#include "analysis/stack_walk.h"
#include "core/bug_report_info.h"
#include "encoding/text_convert.h"

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return (n > 0 && n < 1024) ? value : L"";
}

void Section(std::string* out, const char* name, const std::string& value) {
  *out += std::string("==") + name + "==\n" + value + "\n";
}

double Microseconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return (to.QuadPart - from.QuadPart) * 1e6 / f.QuadPart;
}

// Walks once with `readMemory`, returning the time and the real reads it took.
std::string MeasureWalk(CBugReportInfo& info, bool cached) {
  const br::BugInfoBlock* r = info.BugInfo();
  size_t reads = 0;
  br::ReadMemoryFunc counting = [&reads](HANDLE p, LPCVOID a, LPVOID b, SIZE_T s, SIZE_T* n) {
    ++reads;
    return ReadProcessMemory(p, a, b, s, n);
  };
  br::ProcessPageCache cache(info.CrashProcess(), counting);
  LARGE_INTEGER t0, t1;
  QueryPerformanceCounter(&t0);
  br::StackWalkResult walk = br::WalkCrashedThread(
      info.CrashProcess(), r->dwCrashThreadId, r->ContextRecord,
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->ExceptionRecord.ExceptionAddress)),
      5000, cached ? cache.AsReadMemory() : counting);
  QueryPerformanceCounter(&t1);
  char text[160];
  snprintf(text, sizeof(text), "levels=%d us=%.0f reads=%u same=%d", walk.levels,
           Microseconds(t0, t1), static_cast<unsigned>(reads),
           walk.callStack == info.GetCallStackText() ? 1 : 0);
  return text;
}

// Searches the crashed thread's whole stack for return addresses, from ESP to the
// stack base: the reading pattern of a walk that lost the frame-pointer chain.
std::string MeasureScan(CBugReportInfo& info, bool cached) {
  const br::BugInfoBlock* r = info.BugInfo();
  size_t reads = 0;
  br::ReadMemoryFunc counting = [&reads](HANDLE p, LPCVOID a, LPVOID b, SIZE_T s, SIZE_T* n) {
    ++reads;
    return ReadProcessMemory(p, a, b, s, n);
  };
  br::ProcessPageCache cache(info.CrashProcess(), counting);
  br::ReadMemoryFunc read = cached ? cache.AsReadMemory() : counting;
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, r->dwCrashThreadId);
  const uint32_t teb = br::FindThreadTeb(info.CrashProcess(), thread, static_cast<WORD>(r->ContextRecord.SegFs), read);
  if (thread) CloseHandle(thread);
  uint32_t base = 0;
  br::ReadTargetDword(read, info.CrashProcess(), teb + 4, &base);
  LARGE_INTEGER t0, t1;
  QueryPerformanceCounter(&t0);
  int found = 0;
  for (uint32_t x = r->ContextRecord.Esp; x != 0 && x + 8 < base; ++found) {
    x = br::ScanStackForFrame(x + 4, base, info.CrashProcess(), read);
  }
  QueryPerformanceCounter(&t1);
  char text[160];
  snprintf(text, sizeof(text), "bytes=%lu found=%d us=%.0f reads=%u",
           static_cast<unsigned long>(base - r->ContextRecord.Esp), found,
           Microseconds(t0, t1), static_cast<unsigned>(reads));
  return text;
}

}  // namespace

int wmain() {
  CBugReportInfo& info = CBugReportInfo::Instance();
  const std::wstring outPath = Env(L"BR_WALK_PROBE_OUT");
  std::string out;
  if (!info.PaseCmdLine()) {
    Section(&out, "error", "record not loaded");
  } else {
    LARGE_INTEGER t0, t1, t2;
    QueryPerformanceCounter(&t0);
    info.StackWalk(false);
    QueryPerformanceCounter(&t1);
    const bool written = info.CreateBugInfoTxt();
    QueryPerformanceCounter(&t2);
    Section(&out, "callstack", info.GetCallStackText());
    Section(&out, "signature_source", info.GetSignatureSource());
    Section(&out, "crash_module", info.GetCrashModuleName());
    Section(&out, "crash_offset", info.GetCrashModuleOffset());
    Section(&out, "modules", WideToUtf8(info.GetModuleList()));
    Section(&out, "report", WideToUtf8(info.GetBugText()));
    Section(&out, "hash", WideToUtf8(info.GetCrashHash()));
    Section(&out, "crash_info", info.GetCrashInfo());
    Section(&out, "txt_written", written ? "1" : "0");
    Section(&out, "exe_path", WideToUtf8(info.GetExePath()));
    char timing[96];
    snprintf(timing, sizeof(timing), "walk_us=%.0f text_us=%.0f", Microseconds(t0, t1),
             Microseconds(t1, t2));
    Section(&out, "timing", timing);
    if (Env(L"BR_WALK_PROBE_MEASURE") == L"1") {
      Section(&out, "measure_uncached", MeasureWalk(info, false));
      Section(&out, "measure_cached", MeasureWalk(info, true));
      Section(&out, "scan_uncached", MeasureScan(info, false));
      Section(&out, "scan_cached", MeasureScan(info, true));
    }
  }
  if (!outPath.empty()) {
    FILE* f = _wfopen(outPath.c_str(), L"wb");
    if (f) {
      fwrite(out.data(), 1, out.size(), f);
      fclose(f);
    }
  }
  if (info.ExitEvent()) SetEvent(info.ExitEvent());
  return 0;
}
