// Which recorded stack bounds can be a thread's stack, over a made-up address space.
#include "analysis/stack_bounds.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

#include "support/test_util.h"

namespace {

// Regions of one allocation share `allocationBase` even when their states differ. That is how the
// reserved, guard and committed parts of a stack are known to belong together.
struct Region {
  uint32_t base, size, allocationBase;
  DWORD state;
};

// Regions by start; an address in none of them is free memory up to the next one.
class AddressSpace {
 public:
  AddressSpace() {
    // The three parts join without gaps: 0x30000 + 0xFC000 = 0x12C000, then 0x12D000, then
    // 0x130000, which is the stack's base.
    Add({0x00030000, 0x000FC000, 0x00030000, MEM_RESERVE});  // the thread stack: reserve,
    Add({0x0012C000, 0x00001000, 0x00030000, MEM_COMMIT});   //   guard,
    Add({0x0012D000, 0x00003000, 0x00030000, MEM_COMMIT});   //   committed top
    Add({0x00130000, 0x00010000, 0x00130000, MEM_COMMIT});   // another allocation right above
    Add({0x02000000, 0x00100000, 0x02000000, MEM_COMMIT});   // a private stack
  }
  br::QueryRegionFunc Query() const {
    return [this](uint32_t address, MEMORY_BASIC_INFORMATION* info) {
      *info = {};
      // upper_bound finds the first region that starts after the address, so only the one before
      // it can hold the address. For 0x12F000 it finds 0x130000, and the region at 0x12D000 is the
      // match. This relies on regions not overlapping.
      auto it = regions_.upper_bound(address);
      if (it != regions_.begin()) {
        const Region& r = std::prev(it)->second;
        if (address < r.base + r.size) {
          info->BaseAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(r.base));
          info->AllocationBase = reinterpret_cast<void*>(static_cast<uintptr_t>(r.allocationBase));
          info->RegionSize = r.size;
          info->State = r.state;
          return true;
        }
      }
      const uint32_t next = it == regions_.end() ? 0 : it->first;
      if (address >= 0x80000000u) return false;  // outside the user address space
      info->BaseAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(address & ~0xFFFu));
      // Free memory reaches from the address's page to the next region, or to 0x80000000 if none
      // follows. For 0x20000 that is 0x30000 - 0x20000 = 0x10000 bytes. AllocationBase stays null.
      info->RegionSize = (next ? next : 0x80000000u) - (address & ~0xFFFu);
      info->State = MEM_FREE;
      return true;
    };
  }

 private:
  void Add(const Region& r) { regions_[r.base] = r; }
  std::map<uint32_t, Region> regions_;
};

struct BoundsCase {
  const char* name;
  uint32_t base, limit, esp;
  bool plausible;
  const wchar_t* why;
};

// The base is the high end and ESP may equal it. Several rows break more than one rule, so they
// also fix which reason wins: with the limit above the base ESP is outside too, yet the limit is
// named, and for 7F130000 the size is named, not the mixed allocations.
const BoundsCase kCases[] = {
    {"thread stack", 0x00130000, 0x0012D000, 0x0012F000, true, L""},
    {"whole reservation", 0x00130000, 0x00030000, 0x0012F000, true, L""},
    {"private stack", 0x02100000, 0x02000000, 0x020FF000, true, L""},
    {"esp at the base", 0x00130000, 0x0012D000, 0x00130000, true, L""},
    {"ffffffff / 7fff0000", 0xFFFFFFFF, 0x7FFF0000, 0x0012F000, false, L"esp outside the bounds"},
    {"limit above base", 0x00130000, 0x00131000, 0x0012F000, false, L"limit not below base"},
    {"limit equals base", 0x00130000, 0x00130000, 0x00130000, false, L"limit not below base"},
    {"top byte of base wrong", 0x7F130000, 0x0012D000, 0x0012F000, false, L"larger than a thread stack"},
    {"base reaches the next allocation", 0x00131000, 0x0012D000, 0x0012F000, false, L"not one allocation"},
    {"base 0x20000000", 0x20000000, 0x1FFF0000, 0x1FFF8000, false, L"limit not in allocated memory"},
    {"limit in free memory below", 0x00130000, 0x00020000, 0x0012F000, false, L"limit not in allocated memory"},
    {"esp below limit", 0x00130000, 0x0012D000, 0x0012C000, false, L"esp outside the bounds"},
    {"unanswered query", 0x80100000, 0x80000000, 0x80080000, false, L"limit not in allocated memory"},
};

TEST(StackBoundsPlausible, TableOfBounds) {
  AddressSpace space;
  for (const BoundsCase& c : kCases) {
    std::wstring why;
    EXPECT_EQ(br::StackBoundsPlausible(c.base, c.limit, c.esp, space.Query(), &why), c.plausible) << c.name;
    // `why` starts empty for each row and must stay so when the bounds are accepted.
    EXPECT_EQ(why, c.plausible ? L"" : c.why) << c.name;
  }
}

TEST(StackBoundsPlausible, LargerThanAnyThreadStack) {
  // One allocation of 512 MB with ESP inside: still no thread's stack.
  br::QueryRegionFunc one = [](uint32_t, MEMORY_BASIC_INFORMATION* info) {
    *info = {};
    // Every address gets the same answer, one committed allocation, so only the size can rule
    // these bounds out.
    info->BaseAddress = reinterpret_cast<void*>(0x10000000);
    info->AllocationBase = info->BaseAddress;
    info->RegionSize = 0x20000000;
    info->State = MEM_COMMIT;
    return true;
  };
  std::wstring why;
  EXPECT_FALSE(br::StackBoundsPlausible(0x30000000, 0x10000000, 0x2FFF0000, one, &why));
  EXPECT_EQ(why, L"larger than a thread stack");
  // A stack of exactly kMaxThreadStackBytes is still accepted.
  EXPECT_TRUE(br::StackBoundsPlausible(0x10000000 + br::kMaxThreadStackBytes, 0x10000000, 0x10001000, one, &why));
}

TEST(StackBoundsPlausible, RealThreadStackOfThisProcess) {
  NT_TIB* tib = static_cast<NT_TIB*>(br_test::CurrentTeb());
  // The address of a local stands in for ESP, since it lies in the used part of this thread's
  // stack, between StackLimit and StackBase.
  volatile int local = 0;
  const uint32_t esp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local));
  std::wstring why;
  EXPECT_TRUE(br::StackBoundsPlausible(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tib->StackBase)),
                                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tib->StackLimit)), esp,
                                       br::ProcessRegionQuery(GetCurrentProcess()), &why))
      << std::string(why.begin(), why.end());
}

}  // namespace
