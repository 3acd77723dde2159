#include "analysis/loader_list.h"

#include <winternl.h>

#include <cstring>
#include <unordered_set>
#include <vector>

#include "logging/log.h"

namespace br {
namespace {

constexpr uint32_t kPebLdrOffset = 0x0C;
constexpr uint32_t kLdrInLoadOrderOffset = 0x0C;
// Bytes read per entry; the last field used below ends at 0x2C, well inside.
constexpr uint32_t kEntryPrefix = 72;

uint32_t DwordAt(const uint8_t* bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes + offset, sizeof(v));
  return v;
}

// UNICODE_STRING fields of an entry: Length (bytes), MaximumLength, Buffer.
constexpr size_t kFullNameOffset = 0x24;
constexpr size_t kBaseNameOffset = 0x2C;

// The counted name at `offset` of `entry`, cut at an embedded NUL. False when its
// characters cannot be read; an empty name reads as empty.
bool ReadCountedName(HANDLE process, const uint8_t* entry, size_t offset, const ReadMemoryFunc& readMemory,
                     std::wstring* name) {
  uint16_t length;
  std::memcpy(&length, entry + offset, sizeof(length));
  const uint32_t buffer = DwordAt(entry, offset + 4);
  name->clear();
  if (length < 2) return true;
  if (buffer == 0) return false;
  std::vector<wchar_t> chars(length / 2 + 1, L'\0');
  SIZE_T got = 0;
  if (!ReadTargetMemory(readMemory, process, buffer, chars.data(), (length / 2) * 2, &got) ||
      got != static_cast<SIZE_T>((length / 2) * 2)) {
    return false;
  }
  name->assign(chars.data());  // stops at an embedded NUL
  return true;
}

}  // namespace

// The pointer refers into `modules`, so it holds only while that vector is unchanged.
const LoaderModule* LoaderList::Find(uint32_t base) const {
  for (const LoaderModule& module : modules) {
    if (module.base == base) return &module;
  }
  return nullptr;
}


LoaderList WalkLoaderList(HANDLE process, uint32_t head, const ReadMemoryFunc& readMemory,
                          size_t maxEntries) {
  LoaderList list;
  uint32_t current = 0;
  if (head == 0 || !ReadTargetDword(readMemory, process, head, &current)) return list;
  std::unordered_set<uint32_t> seen;
  for (;;) {
    if (current == head) {
      list.state = LoaderListState::kCloses;
      return list;
    }
    // A second visit without passing the head is a ring the system walks for ever.
    if (list.modules.size() >= maxEntries || !seen.insert(current).second) {
      list.state = LoaderListState::kEndless;
      return list;
    }
    uint8_t entry[kEntryPrefix];
    SIZE_T got = 0;
    if (!ReadTargetMemory(readMemory, process, current, entry, sizeof(entry), &got) ||
        got != sizeof(entry)) {
      list.state = LoaderListState::kUnreadable;
      return list;
    }
    LoaderModule module;
    module.base = DwordAt(entry, 0x18);
    module.size = DwordAt(entry, 0x20);
    std::wstring baseName;
    const bool fullRead = ReadCountedName(process, entry, kFullNameOffset, readMemory, &module.path);
    module.named = fullRead && ReadCountedName(process, entry, kBaseNameOffset, readMemory, &baseName);
    list.modules.push_back(std::move(module));
    current = DwordAt(entry, 0);
  }
}

LoaderList ReadLoaderList(HANDLE process, const ReadMemoryFunc& readMemory) {
  PROCESS_BASIC_INFORMATION basic = {};
  ULONG length = 0;
  const NTSTATUS status = ::NtQueryInformationProcess(process, ProcessBasicInformation, &basic,
                                                      sizeof(basic), &length);
  if (status < 0 || basic.PebBaseAddress == nullptr) {
    Log(BR_LOG_MODULE, L"ReadLoaderList: no PEB for the process. status[%08X]",
        static_cast<unsigned>(status));
    return LoaderList();
  }
  const uint32_t peb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(basic.PebBaseAddress));
  uint32_t ldr = 0;
  if (!ReadTargetDword(readMemory, process, peb + kPebLdrOffset, &ldr) || ldr == 0) {
    return LoaderList();
  }
  return WalkLoaderList(process, ldr + kLdrInLoadOrderOffset, readMemory);
}

}  // namespace br
