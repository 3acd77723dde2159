// The crashed process's in-load-order module list as the system's own module
// enumeration walks it: from the PEB the kernel reports, until the walk is back at the
// list head.
//
// The system's walk (behind MiniDumpWriteDump and GetModuleFileNameEx) has no bound:
// a list whose links never lead back to the head keeps it going for ever. This walk
// has one, so a damaged list is recognised before any of those calls is made, and the
// modules it found name the stack walk's frames without them. Reads only through
// `readMemory`; any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/process_memory.h"

namespace br {

constexpr size_t kMaxLoaderEntries = 4096;  // no real process loads this many modules

struct LoaderModule {
  uint32_t base = 0;
  uint32_t size = 0;     // SizeOfImage
  std::wstring path;     // full name; empty when it could not be read
  bool named = false;    // both the full and the base name could be read
};

enum class LoaderListState {
  kCloses,      // back at the head within the bound: the system's walk ends
  kUnreadable,  // a link leads into unreadable memory: the system's walk fails, it ends
  kEndless,     // a loop that misses the head, or longer than the bound: it never ends
};

struct LoaderList {
  LoaderListState state = LoaderListState::kUnreadable;
  std::vector<LoaderModule> modules;
  // The module whose image starts at `base`, or null.
  const LoaderModule* Find(uint32_t base) const;
};

// Walks the list whose head (the LIST_ENTRY in the loader data) is at `head`, at most
// `maxEntries` entries.
LoaderList WalkLoaderList(HANDLE process, uint32_t head, const ReadMemoryFunc& readMemory,
                          size_t maxEntries = kMaxLoaderEntries);

// The same for the list of `process` itself, found through its PEB as the kernel
// reports it (not the record's pPeb, which the host may have got wrong).
LoaderList ReadLoaderList(HANDLE process, const ReadMemoryFunc& readMemory);


}  // namespace br
