// Whether the stack bounds a host put into its crash record can be those of the
// crashed thread's stack.
//
// The bounds go into the thread's TEB while the dumps are written, and a dump copies
// everything between them: one wrong byte and it copies hundreds of megabytes (under
// Wine even unreadable pages arrive, as zeros). So they are used only when they
// describe a stack that can exist. A host that crashed on a stack of its own (a fiber,
// a private stack) passes that stack's bounds and they hold. Pure over a region query.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace br {

// No thread of a 32-bit process has a larger stack (the largest reserve seen in the
// wild is a few tens of megabytes).
constexpr uint32_t kMaxThreadStackBytes = 256u * 1024 * 1024;

// VirtualQueryEx over the crashed process: false when nothing could be learnt.
using QueryRegionFunc = std::function<bool(uint32_t address, MEMORY_BASIC_INFORMATION* info)>;

// True when limit < base, esp lies within [limit, base], base - limit is at most
// kMaxThreadStackBytes, and every byte of [limit, base) belongs to one allocation
// (one allocation base, nothing free). Otherwise false, with the reason in `why`.
bool StackBoundsPlausible(uint32_t base, uint32_t limit, uint32_t esp,
                          const QueryRegionFunc& queryRegion, std::wstring* why);

// The region query of `process`.
QueryRegionFunc ProcessRegionQuery(HANDLE process);

}  // namespace br
