/*
 * Judges claimed stack bounds by arithmetic first, then steps region by region from limit to base
 * through a supplied query, which ProcessRegionQuery builds for a live process; the first failed
 * check ends it with a reason.
 */
#include "analysis/stack_bounds.h"

namespace br {
namespace {

// A stack allocation is a handful of regions (guard, committed, reserved); many more
// between the bounds is no stack.
constexpr int kMaxRegions = 1024;

}  // namespace

bool StackBoundsPlausible(uint32_t base, uint32_t limit, uint32_t esp,
                          const QueryRegionFunc& queryRegion, std::wstring* why) {
  auto refuse = [why](const wchar_t* reason) {
    if (why) *why = reason;
    return false;
  };
  if (limit >= base) return refuse(L"limit not below base");
  if (esp < limit || esp > base) return refuse(L"esp outside the bounds");
  // Cannot wrap, since limit < base was checked above.
  if (base - limit > kMaxThreadStackBytes) return refuse(L"larger than a thread stack");
  if (!queryRegion) return refuse(L"no region query");
  MEMORY_BASIC_INFORMATION first = {};
  if (!queryRegion(limit, &first) || first.State == MEM_FREE || first.AllocationBase == nullptr) {
    return refuse(L"limit not in allocated memory");
  }
  // 64 bits wide, so a region ending at 4 GB gives 0x100000000 and ends the loop instead of
  // wrapping to 0.
  uint64_t at = limit;
  for (int regions = 0; at < base; ++regions) {
    MEMORY_BASIC_INFORMATION info = {};
    if (regions >= kMaxRegions) return refuse(L"too many regions");
    if (!queryRegion(static_cast<uint32_t>(at), &info)) return refuse(L"region query failed");
    // Reserved and guard pages pass; only free memory or another allocation base is refused.
    if (info.State == MEM_FREE || info.AllocationBase != first.AllocationBase) {
      return refuse(L"not one allocation");
    }
    const uint64_t regionEnd = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info.BaseAddress)) +
                               info.RegionSize;
    // Each step must advance; the last region may reach past base.
    if (regionEnd <= at) return refuse(L"region query went backwards");
    at = regionEnd;
  }
  return true;
}

QueryRegionFunc ProcessRegionQuery(HANDLE process) {
  // Captures the handle by value without owning it, so it must stay open while the function is in
  // use.
  return [process](uint32_t address, MEMORY_BASIC_INFORMATION* info) {
    return ::VirtualQueryEx(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)),
                            info, sizeof(*info)) == sizeof(*info);
  };
}

}  // namespace br
