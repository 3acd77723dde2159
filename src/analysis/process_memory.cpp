/*
 * Reads the memory of a 32-bit process, directly or through a cache of whole pages.
 * ProcessPageCache::Read splits a request at page borders and takes each piece from GetPage, which
 * issues a real read only for a page it does not hold. AsReadMemory wraps Read as a reader
 * callback, so ReadTargetMemory and ReadTargetDword work the same with or without the cache.
 */
#include "analysis/process_memory.h"

#include <cstring>

namespace br {

BOOL ReadTargetMemory(const ReadMemoryFunc& readMemory, HANDLE process, uint32_t address,
                      void* buffer, size_t size, SIZE_T* read) {
  SIZE_T got = 0;
  BOOL ok;
  const LPCVOID remote = reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address));
  if (readMemory) {
    ok = readMemory(process, remote, buffer, size, &got);
  } else {
    ok = ::ReadProcessMemory(process, remote, buffer, size, &got);
  }
  if (got > size) got = size;  // a reader that over-reports must not make callers overrun
  if (read) *read = got;
  return ok;
}

// On failure `*value` keeps what it held; FormatModuleList presets 0 and relies on that to end its
// walk.
bool ReadTargetDword(const ReadMemoryFunc& readMemory, HANDLE process, uint32_t address,
                     uint32_t* value) {
  uint8_t bytes[4] = {};
  SIZE_T got = 0;
  if (!ReadTargetMemory(readMemory, process, address, bytes, sizeof(bytes), &got) ||
      got != sizeof(bytes)) {
    return false;
  }
  *value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return true;
}

ProcessPageCache::ProcessPageCache(HANDLE process, ReadMemoryFunc readMemory)
    : process_(process), readMemory_(std::move(readMemory)) {}

// The reference holds only until the next call, which may clear the whole map; Read therefore
// finishes copying from one page before it asks for the next.
const ProcessPageCache::Page& ProcessPageCache::GetPage(uint32_t pageAddress) {
  auto it = pages_.find(pageAddress);
  if (it != pages_.end()) return it->second;
  if (pages_.size() >= kMaxPages) pages_.clear();
  Page page;
  page.bytes.resize(kPageSize);
  SIZE_T got = 0;
  ++realReads_;
  // Protection is per page, so one page is either wholly readable or not at all.
  page.readable = ReadTargetMemory(readMemory_, process_, pageAddress, page.bytes.data(),
                                   kPageSize, &got) &&
                  got == kPageSize;
  // An unreadable page stays in the map without its bytes, so asking again for a bad address costs
  // no second real read while the entry lasts.
  if (!page.readable) page.bytes.clear();
  return pages_.emplace(pageAddress, std::move(page)).first->second;
}

BOOL ProcessPageCache::Read(HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size,
                            SIZE_T* read) {
  // Pages are keyed by address alone, so a read for another process must not reach them.
  if (process != process_) {
    SIZE_T got = 0;
    BOOL ok = readMemory_ ? readMemory_(process, address, buffer, size, &got)
                          : ::ReadProcessMemory(process, address, buffer, size, &got);
    if (read) *read = got;
    return ok;
  }
  uint64_t cursor = reinterpret_cast<uintptr_t>(address);
  const uint64_t end = cursor + size;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  SIZE_T copied = 0;
  while (cursor < end) {
    if (cursor > 0xFFFFFFFFull) break;  // past the 32-bit address space
    // For 4 bytes at 0x00401FFE the first pass copies 2 bytes from page 0x00401000 at offset
    // 0xFFE, the second pass 2 bytes from page 0x00402000.
    const uint32_t pageAddress = static_cast<uint32_t>(cursor) & ~(kPageSize - 1);
    const Page& page = GetPage(pageAddress);
    if (!page.readable) break;
    const uint32_t inPage = static_cast<uint32_t>(cursor) - pageAddress;
    uint64_t chunk = kPageSize - inPage;
    if (chunk > end - cursor) chunk = end - cursor;
    std::memcpy(out + copied, page.bytes.data() + inPage, static_cast<size_t>(chunk));
    copied += static_cast<SIZE_T>(chunk);
    cursor += chunk;
  }
  if (read) *read = copied;
  if (copied != size) {
    ::SetLastError(ERROR_PARTIAL_COPY);  // what ReadProcessMemory reports too
    return FALSE;
  }
  return TRUE;
}

ReadMemoryFunc ProcessPageCache::AsReadMemory() {
  return [this](HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* read) {
    return Read(process, address, buffer, size, read);
  };
}

}  // namespace br
