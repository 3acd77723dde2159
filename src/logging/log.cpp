/*
 * Turns a printf-style call into one encoded record and hands it to the shared log writer. Log
 * makes the cheap checks first: null arguments, a writer that is off, then the level threshold.
 * WriteLine then formats, trims and encodes the line and enqueues the bytes. The run id and the
 * flush are asked of that same writer.
 */
#include "logging/log.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>

#include "logging/log_record.h"
#include "logging/log_text.h"
#include "logging/log_writer.h"

namespace {

constexpr uint32_t kReporterLevel = 2;
// Records of this level and above carry no caller address.
constexpr uint32_t kNoAddressLevel = 4;

// For an address inside a loaded module, the allocation base of its memory region is the module's
// load address. A null address or a region without a base gives an empty text.
std::wstring ModuleBaseText(void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  if (!address || VirtualQuery(address, &info, sizeof(info)) == 0 || !info.AllocationBase)
    return std::wstring();
  wchar_t text[20];
  _snwprintf(text, 20, L"0x%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(info.AllocationBase)));
  // _snwprintf writes no terminator when its output fills the buffer.
  text[19] = 0;
  return text;
}

// A line that cannot be allocated is dropped; the program goes on.
void WriteLine(br::LogWriter& writer, void* caller, const wchar_t* module,
               const wchar_t* format, va_list args) {
  try {
    br::LogEntry entry;
    entry.message = br::TrimLogText(br::FormatLogText(format, args));
    entry.module = br::TrimLogText(module);
    entry.level = kReporterLevel;
    entry.threadId = GetCurrentThreadId();
    entry.tick = GetTickCount();
    entry.time = _time64(nullptr);
    entry.sourceFile = L"file";
    entry.function = L"func";
    if (entry.level < kNoAddressLevel) entry.moduleAddress = ModuleBaseText(caller);
    std::string record = br::EncodeLogRecord(entry);
    if (!record.empty()) writer.Enqueue(std::move(record));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

int Log(const wchar_t* module, const wchar_t* format, ...) {
  if (!module || !format) return 0;
  br::LogWriter& writer = br::GetLogWriter();
  if (writer.IsOff()) return 0;
  // Taken here and not in WriteLine, where it would point into Log instead of Log's caller.
  void* caller = __builtin_return_address(0);
  int threshold = writer.LevelThreshold();
  // Dropped before any formatting: a quiet log costs almost nothing.
  if (threshold < 0 || static_cast<uint32_t>(threshold) < kReporterLevel) return 0;
  va_list args;
  va_start(args, format);
  WriteLine(writer, caller, module, format, args);
  va_end(args);
  return 0;
}

namespace br {

uint32_t GetLogRunId() { return GetLogWriter().RunId(); }

void FlushLog() { GetLogWriter().Flush(); }

}  // namespace br
