#include "analysis/stack_walk.h"

#include <psapi.h>
#include <winternl.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include <unordered_map>

#include "analysis/disk_file.h"
#include "analysis/loader_list.h"
#include "analysis/symbol_engine.h"
#include "analysis/target_process.h"
#include "core/bug_report_info.h"
#include "base/scoped_handle.h"
#include "logging/log.h"
#include "encoding/text_convert.h"

namespace br {
namespace {

constexpr uint32_t kLowestReturnAddress = 0x10000;
constexpr uint32_t kTebSelfOffset = 0x18;      // NT_TIB Self
constexpr uint32_t kTebThreadIdOffset = 0x24;  // ClientId.UniqueThread
constexpr DWORD kSymOptions = 0x692;  // undecorated, lines, no CodeView, no error boxes, exact
constexpr int kSignatureElements = 12;

// Layout of THREAD_BASIC_INFORMATION, which MinGW's headers do not carry.
struct ThreadBasicInformation {
  LONG ExitStatus;
  PVOID TebBaseAddress;
  PVOID UniqueProcess;
  PVOID UniqueThread;
  ULONG_PTR AffinityMask;
  LONG Priority;
  LONG BasePriority;
};

// Narrow formatting of numbers only; names are appended as they are, so no text
// from the crashed process ever goes through a format buffer.
std::string Format(const char* format, ...) {
  char buffer[64];
  va_list args;
  va_start(args, format);
  int n = _vsnprintf(buffer, sizeof(buffer) - 1, format, args);
  va_end(args);
  buffer[sizeof(buffer) - 1] = '\0';
  if (n < 0 || n >= static_cast<int>(sizeof(buffer))) n = static_cast<int>(std::strlen(buffer));
  return std::string(buffer, static_cast<size_t>(n));
}

bool InBounds(uint32_t address, const StackBounds& bounds) {
  return address >= bounds.limit && address <= bounds.base;
}

// File name part of a module's image name, in UTF-8. Wide all the way: a path the
// code page cannot hold keeps its name.
std::string ModuleFileName(const IMAGEHLP_MODULEW64& info) {
  wchar_t image[ARRAYSIZE(info.ImageName) + 1] = {};
  std::memcpy(image, info.ImageName, sizeof(info.ImageName));
  const wchar_t* name = image;
  if (const wchar_t* slash = std::wcsrchr(image, L'\\')) name = slash + 1;
  return WideToUtf8(name);
}

// What one walk has learnt about the crashed process, which is frozen while we read:
// region queries by page and by 64 KB granule, and the modules of its loader list.
// Set for the walk's thread while WalkCrashedThread runs; without one every query
// goes to the system.
struct WalkCache {
  HANDLE process = nullptr;
  // The symbol engine's key for this walk: not the process itself, so the engine
  // knows only the modules the walk hands it (given the live process, it would first
  // go through every module of it, the system's own included).
  HANDLE symbols = nullptr;
  const LoaderList* modules = nullptr;
  // False when the engine was busy (a dump given up at its limit is still inside
  // it): modules are then named from the loader list alone.
  bool engine = true;
  std::unordered_map<uint32_t, MEMORY_BASIC_INFORMATION> regions;  // by page
  std::unordered_map<uint32_t, bool> loadTried;                     // by allocation base
};
thread_local WalkCache* t_walkCache = nullptr;

HANDLE SymbolKey(HANDLE process) {
  return t_walkCache && t_walkCache->process == process && t_walkCache->symbols ? t_walkCache->symbols
                                                                                : process;
}

// The loader-list module holding `address`, described as the engine would: its base
// and its full path as the image name.
bool QueryLoaderModule(const LoaderList& modules, uint32_t address, IMAGEHLP_MODULEW64* info) {
  for (const LoaderModule& module : modules.modules) {
    if (address < module.base || address - module.base >= module.size || module.path.empty()) continue;
    info->BaseOfImage = module.base;
    info->ImageSize = module.size;
    const size_t chars = std::min(module.path.size(), ARRAYSIZE(info->ImageName) - 1);
    std::memcpy(info->ImageName, module.path.data(), chars * sizeof(wchar_t));
    return true;
  }
  return false;
}

bool QueryModule(HANDLE process, uint32_t address, IMAGEHLP_MODULEW64* info) {
  std::memset(info, 0, sizeof(*info));
  info->SizeOfStruct = sizeof(*info);
  if (t_walkCache && t_walkCache->process == process && !t_walkCache->engine) {
    return t_walkCache->modules && QueryLoaderModule(*t_walkCache->modules, address, info);
  }
  return ::SymGetModuleInfoW64(SymbolKey(process), address, info) != FALSE;
}

bool QueryRegion(HANDLE process, uint32_t address, MEMORY_BASIC_INFORMATION* mbi) {
  WalkCache* cache = t_walkCache && t_walkCache->process == process ? t_walkCache : nullptr;
  const uint32_t page = address & ~0xFFFu;
  if (cache) {
    auto it = cache->regions.find(page);
    if (it != cache->regions.end()) {
      *mbi = it->second;
      return true;
    }
  }
  if (::VirtualQueryEx(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), mbi,
                       sizeof(*mbi)) != sizeof(*mbi)) {
    return false;
  }
  // A page is all of one kind; a failed query is not kept (it costs nothing to ask).
  if (cache && cache->regions.size() < 65536) cache->regions[page] = *mbi;
  return true;
}

// The full path of the module whose image starts at `base`: from the walk's loader
// list when there is one (the system's lookup walks that list without a bound), else
// from the system.
std::wstring ModulePathAt(HANDLE process, uint32_t base) {
  if (t_walkCache && t_walkCache->process == process && t_walkCache->modules) {
    const LoaderModule* module = t_walkCache->modules->Find(base);
    return module ? module->path : std::wstring();
  }
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameExW(
      process, reinterpret_cast<HMODULE>(static_cast<uintptr_t>(base)), path, MAX_PATH);
  return length ? std::wstring(path, length) : std::wstring();
}

}  // namespace


bool IsCallBefore(const uint8_t* p, size_t n) {
  if (n < 2) return false;
  if (p[0] == 0xE8) return n == 5;  // call rel32
  if (p[0] != 0xFF) return false;
  const uint8_t modrm = p[1];
  if (((modrm >> 3) & 7) != 2) return false;  // FF /2 is the indirect call
  const uint8_t mod = modrm >> 6;
  const uint8_t rm = modrm & 7;
  if (mod == 3) return n == 2;              // call reg
  if (mod == 0 && rm == 5) return n == 6;   // call [disp32]
  size_t length = 2;
  if (rm == 4) {  // a SIB byte follows
    if (n < 3) return false;
    length = 3;
    if (mod == 0 && (p[2] & 7) == 5) length = 7;  // SIB without base: disp32
  }
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return n == length;
}

bool IsReturnAddress(uint32_t address, HANDLE process, const ReadMemoryFunc& readMemory) {
  if (address < kLowestReturnAddress) return false;
  MEMORY_BASIC_INFORMATION mbi = {};
  const LPCVOID region = reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address & 0xFFFF0000u));
  if (!QueryRegion(process, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(region)), &mbi) ||
      mbi.AllocationBase == nullptr) {
    return false;
  }
  uint8_t code[7] = {};
  SIZE_T got = 0;
  if (!ReadTargetMemory(readMemory, process, address - 7, code, sizeof(code), &got) ||
      got != sizeof(code)) {
    return false;
  }
  for (size_t i = 0; i <= 5; ++i) {
    if (IsCallBefore(code + i, 7 - i)) return true;
  }
  return false;
}

uint32_t ScanStackForFrame(uint32_t start, uint32_t end, HANDLE process,
                           const ReadMemoryFunc& readMemory) {
  uint64_t x = start & ~3u;
  while (x + 8 <= end) {
    const uint32_t slot = static_cast<uint32_t>(x + 4);
    uint32_t candidate = 0;
    if (ReadTargetDword(readMemory, process, slot, &candidate)) {
      if (IsReturnAddress(candidate, process, readMemory)) return static_cast<uint32_t>(x);
      x += 4;
    } else {
      // The aligned slot lies in one page; no later slot in an unreadable page can
      // be read either, so go on at the next page. Same result, no crawl through a
      // wild range.
      const uint64_t nextPage = (static_cast<uint64_t>(slot) | 0xFFFu) + 1;
      x = nextPage - 4;
    }
  }
  return 0;
}

uint32_t FindThreadTeb(HANDLE process, HANDLE thread, WORD fsSelector,
                       const ReadMemoryFunc& readMemory) {
  LDT_ENTRY entry = {};
  if (!::GetThreadSelectorEntry(thread, fsSelector, &entry)) {
    Log(BR_LOG_MODULE, L"GetThreadSelectorEntry fail. err[%lu]", ::GetLastError());
    return 0;
  }
  const uint32_t fromSelector = static_cast<uint32_t>(entry.BaseLow) +
                                (static_cast<uint32_t>(entry.HighWord.Bytes.BaseMid) << 16) +
                                (static_cast<uint32_t>(entry.HighWord.Bytes.BaseHi) << 24);
  // The descriptor is trusted only when the block there says it is the TEB of this
  // very thread: its self pointer and its thread id. Some systems answer the
  // selector query for the calling thread, whose TEB may lie at the same address in
  // the crashed process and then passes the self check alone.
  uint32_t self = 0;
  uint32_t owner = 0;
  const DWORD threadId = ::GetThreadId(thread);
  if (threadId != 0 &&
      ReadTargetDword(readMemory, process, fromSelector + kTebSelfOffset, &self) &&
      self == fromSelector &&
      ReadTargetDword(readMemory, process, fromSelector + kTebThreadIdOffset, &owner) &&
      owner == threadId) {
    return fromSelector;
  }
  ThreadBasicInformation tbi = {};
  const NTSTATUS status = ::NtQueryInformationThread(
      thread, static_cast<THREADINFOCLASS>(0) /* ThreadBasicInformation */, &tbi, sizeof(tbi),
      nullptr);
  if (status >= 0 && tbi.TebBaseAddress != nullptr) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tbi.TebBaseAddress));
  }
  Log(BR_LOG_MODULE, L"FindThreadTeb: no TEB for thread [%lu]. status[%08X]", threadId,
      static_cast<unsigned>(status));
  return 0;
}

bool StepFrame(HANDLE process, const StackBounds& bounds, uint32_t esp, STACKFRAME* frame,
               const ReadMemoryFunc& readMemory) {
  frame->AddrPC.Mode = AddrModeFlat;
  frame->AddrReturn.Mode = AddrModeFlat;
  frame->Far = FALSE;

  uint32_t next = 0;
  if (!frame->Virtual) {
    frame->Reserved[0] = frame->Reserved[1] = frame->Reserved[2] = 0;
    frame->Virtual = TRUE;
    if (InBounds(frame->AddrFrame.Offset, bounds)) {
      next = frame->AddrFrame.Offset;
    } else if (InBounds(esp, bounds)) {
      frame->Reserved[0] = 1;
      next = ScanStackForFrame(esp, bounds.base, process, readMemory);
    }
  } else {
    const uint32_t current = frame->AddrFrame.Offset;
    if (!InBounds(current, bounds)) return false;
    frame->AddrPC.Offset = frame->AddrReturn.Offset;
    frame->AddrFrame.Offset = 0;
    if (!IsScanning(*frame)) {
      uint32_t saved = 0;
      if (ReadTargetDword(readMemory, process, current, &saved) && saved > current &&
          saved > bounds.limit && saved <= bounds.base) {
        next = saved;
        uint32_t savedReturn = 0;
        // A frame whose return slot cannot hold code is not a frame.
        if (ReadTargetDword(readMemory, process, saved + 4, &savedReturn) &&
            savedReturn < kLowestReturnAddress) {
          next = 0;
        }
      }
    }
    if (next == 0) {
      frame->Reserved[0] = 1;
      if (static_cast<uint64_t>(current) + 8 < bounds.base) {
        next = ScanStackForFrame(current + 4, bounds.base, process, readMemory);
      }
    }
  }

  frame->AddrFrame.Offset = next;
  if (next == 0) {
    frame->AddrReturn.Offset = 0;
    for (DWORD& param : frame->Params) param = 0;
    return false;
  }
  uint8_t slots[24] = {};
  SIZE_T got = 0;
  ReadTargetMemory(readMemory, process, next, slots, sizeof(slots), &got);
  if (got < sizeof(slots)) std::memset(slots + got, 0, sizeof(slots) - got);
  auto at = [&slots](size_t offset) {
    uint32_t v;
    std::memcpy(&v, slots + offset, sizeof(v));
    return v;
  };
  frame->AddrReturn.Offset = at(4);
  for (int i = 0; i < 4; ++i) frame->Params[i] = at(8 + 4 * i);
  LoadModuleSymbols(process, frame->AddrPC.Offset);
  return true;
}

bool FindStackBounds(HANDLE process, HANDLE thread, WORD fsSelector,
                     const ReadMemoryFunc& readMemory, StackBounds* bounds) {
  const uint32_t teb = FindThreadTeb(process, thread, fsSelector, readMemory);
  if (teb == 0) return false;
  uint32_t tib[3] = {};  // exception list, stack base, stack limit
  SIZE_T got = 0;
  if (!ReadTargetMemory(readMemory, process, teb, tib, sizeof(tib), &got) || got != sizeof(tib)) {
    return false;
  }
  bounds->base = tib[1];
  bounds->limit = tib[2];
  return true;
}

bool StackWalkNext(HANDLE process, HANDLE thread, const CONTEXT* context,
                   const ReadMemoryFunc& readMemory, STACKFRAME* frame) {
  if (context == nullptr || frame == nullptr) return false;
  if (frame->AddrFrame.Mode != AddrModeFlat) return false;
  StackBounds bounds;
  if (!FindStackBounds(process, thread, static_cast<WORD>(context->SegFs), readMemory, &bounds)) {
    return false;
  }
  return StepFrame(process, bounds, context->Esp, frame, readMemory);
}

uint32_t LoadModuleSymbols(HANDLE process, uint32_t address) {
  IMAGEHLP_MODULEW64 info;
  if (QueryModule(process, address, &info)) return static_cast<uint32_t>(info.BaseOfImage);
  MEMORY_BASIC_INFORMATION mbi = {};
  if (!QueryRegion(process, address, &mbi)) return 0;
  const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mbi.AllocationBase));
  // One attempt per allocation and walk: a module that did not load will not load the
  // next time either, and a region without one stays without.
  if (t_walkCache && t_walkCache->process == process &&
      !t_walkCache->loadTried.emplace(base, true).second) {
    return base;
  }
  const bool engine = !(t_walkCache && t_walkCache->process == process && !t_walkCache->engine);
  const std::wstring path = base && engine ? ModulePathAt(process, base) : std::wstring();
  if (!path.empty()) {
    // Only a disk file is handed over: the engine would read a pipe or a device.
    ScopedFileHandle file = OpenDiskFile(path.c_str(), FILE_SHARE_READ);
    if (file && !::SymLoadModuleExW(SymbolKey(process), file.get(), path.c_str(), nullptr, base, 0, nullptr, 0) &&
        ::GetLastError() != ERROR_SUCCESS) {
      Log(BR_LOG_MODULE, L"SymLoadModule [%s] fail. err[%lu]", path.c_str(), ::GetLastError());
    }
  }
  return base;
}

uint32_t GetModuleNameAndBase(HANDLE process, uint32_t address, std::string* name) {
  const uint32_t base = LoadModuleSymbols(process, address);
  IMAGEHLP_MODULEW64 info;
  if (QueryModule(process, address, &info)) {
    *name = ModuleFileName(info);
    return static_cast<uint32_t>(info.BaseOfImage);
  }
  *name = "unknown";
  return base ? base : address;
}

bool AppendFrameLine(HANDLE process, const STACKFRAME& frame, std::string* callStackText,
                     std::string* signatureText, bool wantSignature) {
  const uint32_t pc = frame.AddrPC.Offset;
  const uint32_t base = LoadModuleSymbols(process, pc);
  bool appended = false;
  IMAGEHLP_MODULEW64 info;
  if (QueryModule(process, pc, &info)) {
    const std::string name = ModuleFileName(info);
    const uint32_t moduleBase = static_cast<uint32_t>(info.BaseOfImage);
    *callStackText += Format(IsScanning(frame) ? "0X%08X[%X] " : "0x%08X[%X] ", moduleBase,
                             pc - moduleBase);
    *callStackText += name;
    *callStackText += ": ";
    if (wantSignature) {
      *signatureText += name;
      *signatureText += Format("::%08x;", pc - moduleBase);
      appended = true;
    }
  } else {
    *callStackText += Format("0x%08X<unknown module>: ", base);
  }
  *callStackText += Format("(%08X,%08X,%08X,%08X)\r\n", frame.Params[0], frame.Params[1],
                           frame.Params[2], frame.Params[3]);
  return appended;
}

StackWalkResult WalkCrashedThread(HANDLE process, DWORD threadId, const CONTEXT& context,
                                  uint32_t exceptionAddress, int levelLimit,
                                  const ReadMemoryFunc& readMemory) {
  return WalkCrashedThread(process, threadId, context, exceptionAddress, levelLimit, readMemory,
                           ReadLoaderList(process, readMemory));
}

StackWalkResult WalkCrashedThread(TargetProcess& target, DWORD threadId, const CONTEXT& context,
                                  uint32_t exceptionAddress, int levelLimit) {
  return WalkCrashedThread(target.process(), threadId, context, exceptionAddress, levelLimit, target.reader(),
                           target.Modules());
}

StackWalkResult WalkCrashedThread(HANDLE process, DWORD threadId, const CONTEXT& context,
                                  uint32_t exceptionAddress, int levelLimit,
                                  const ReadMemoryFunc& readMemory, const LoaderList& modules) {
  StackWalkResult result;
  // The engine is never waited for: it is busy only while a dump given up at its
  // limit is still inside it, and the loader list names the modules as well.
  SymbolEngineTurn turn(0);
  if (!turn.held()) {
    Log(BR_LOG_MODULE, L"symbol engine busy (an abandoned dump), modules named from the loader list");
  }
  // Any unique value identifies a symbol-engine session; an event of our own is one
  // that can never name a process. Without it the session is the process's.
  ScopedKernelHandle symbolKey(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE symbols = symbolKey ? symbolKey.get() : process;
  if (turn.held()) {
    if (!::SymInitialize(symbols, nullptr, FALSE)) {
      Log(BR_LOG_MODULE, L"SymInitialize fail. err[%lu]", ::GetLastError());
    }
    ::SymSetOptions(kSymOptions);
  }

  STACKFRAME frame;
  std::memset(&frame, 0, sizeof(frame));
  frame.AddrPC.Offset = context.Eip;
  frame.AddrPC.Mode = AddrModeFlat;
  frame.AddrFrame.Offset = context.Ebp;
  frame.AddrFrame.Mode = AddrModeFlat;
  CONTEXT contextCopy;
  std::memcpy(&contextCopy, &context, sizeof(contextCopy));
  // A thread that cannot be opened leaves a null handle: the TEB lookup then fails
  // and the walk ends at its first level.
  ScopedKernelHandle thread(::OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId));
  int signatureCount = 0;

  // The crashed thread does not move while we walk it: its TEB, and so its stack
  // bounds, are looked up once (two round trips to the system), not at every level.
  StackBounds bounds;
  const bool haveBounds = FindStackBounds(process, thread.get(), static_cast<WORD>(contextCopy.SegFs),
                                          readMemory, &bounds);
  // The modules the frames may fall into, from the loader list with its bound: the
  // symbol engine is given only the ones frames need, by wide path.
  if (modules.state == LoaderListState::kEndless) {
    Log(BR_LOG_MODULE, L"Loader list of the crashed process does not close within %u entries",
        static_cast<unsigned>(kMaxLoaderEntries));
  }
  WalkCache cache;
  cache.process = process;
  cache.symbols = symbols;
  cache.modules = &modules;
  cache.engine = turn.held();
  WalkCache* const outer = t_walkCache;
  t_walkCache = &cache;

  for (int level = 0; level < levelLimit; ++level) {
    if (!haveBounds || frame.AddrFrame.Mode != AddrModeFlat ||
        !StepFrame(process, bounds, contextCopy.Esp, &frame, readMemory)) {
      Log(BR_LOG_MODULE, L"Nuvo StackWalk. Failed! Level[%d]", level);
      break;
    }
    ++result.levels;
    if (frame.AddrPC.Offset == 0) {
      Log(BR_LOG_MODULE, L"Nuvo StackWalk. Offset is zero! Level[%d]", level);
      continue;
    }
    if (result.crashModule.empty()) {
      const uint32_t base = GetModuleNameAndBase(process, frame.AddrPC.Offset, &result.crashModule);
      result.crashOffset =
          Format("%lu", base < exceptionAddress ? static_cast<unsigned long>(exceptionAddress - base)
                                                : 0ul);
    }
    if (AppendFrameLine(process, frame, &result.callStack, &result.signatureSource,
                        signatureCount < kSignatureElements)) {
      ++signatureCount;
    }
  }
  t_walkCache = outer;
  if (turn.held()) ::SymCleanup(symbols);
  return result;
}

}  // namespace br

void CBugReportInfo::StackWalk(bool miniDumpWritten) {
  br::TargetProcess target(CrashProcess());
  br::WalkCrash(*this, target, miniDumpWritten);
}

void br::WalkCrash(CBugReportInfo& crash, TargetProcess& target, bool miniDumpWritten) {
  const br::BugInfoBlock* info = crash.BugInfo();
  if (info == nullptr) {
    Log(BR_LOG_MODULE, L"Nuvo StackWalk. No crash record");
    return;
  }
  const int levelLimit = miniDumpWritten ? 50 : 5000;
  const uint32_t exceptionAddress = static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(info->ExceptionRecord.ExceptionAddress));
  br::StackWalkResult result = br::WalkCrashedThread(target, info->dwCrashThreadId, info->ContextRecord,
                                                     exceptionAddress, levelLimit);
  crash.SetCallStackText(result.callStack);
  crash.SetSignatureSource(result.signatureSource);
  crash.SetCrashModule(result.crashModule, result.crashOffset);
}
