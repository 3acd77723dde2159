// Reading the crashed process: one callback type with ReadProcessMemory's signature,
// and a page cache that serves many small reads with one real read per page.
//
// The walker reads a few bytes at a time; every cross-process read is a round trip
// to the kernel (under Wine to wineserver), so a deep stack scan costs seconds
// uncached. The crashed process is frozen in its exception handler while we read,
// so a page read once stays valid for the life of one cache.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace br {

// Same contract as ReadProcessMemory: true only when all `size` bytes were read;
// `*read` (when given) receives the number of bytes copied to `buffer`.
using ReadMemoryFunc =
    std::function<BOOL(HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* read)>;

// Reads through `readMemory`, or ReadProcessMemory when it is empty. Never throws.
BOOL ReadTargetMemory(const ReadMemoryFunc& readMemory, HANDLE process, uint32_t address,
                      void* buffer, size_t size, SIZE_T* read);

// Reads a little-endian 32-bit value; false unless all 4 bytes were read.
bool ReadTargetDword(const ReadMemoryFunc& readMemory, HANDLE process, uint32_t address,
                     uint32_t* value);

// Page cache over one process. Not thread-safe: one walk on one thread uses it.
// Memory is bounded: at most kMaxPages pages are held; when full the cache starts
// over, which costs time but never changes a result.
class ProcessPageCache {
 public:
  static constexpr uint32_t kPageSize = 0x1000;
  static constexpr size_t kMaxPages = 4096;  // 16 MiB

  // `readMemory` is the real reader underneath (empty: ReadProcessMemory).
  explicit ProcessPageCache(HANDLE process, ReadMemoryFunc readMemory = ReadMemoryFunc());

  // ReadProcessMemory semantics for the cached process. A read that runs into an
  // unreadable page copies what lies before it, reports that count, and fails
  // with ERROR_PARTIAL_COPY. Reads for another process handle go straight through.
  BOOL Read(HANDLE process, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* read);

  // A callback that reads through this cache; the cache must outlive it.
  ReadMemoryFunc AsReadMemory();

  // Real reads issued so far (for measurements).
  size_t RealReads() const { return realReads_; }

 private:
  struct Page {
    bool readable = false;
    std::vector<uint8_t> bytes;
  };
  const Page& GetPage(uint32_t pageAddress);

  HANDLE process_;
  ReadMemoryFunc readMemory_;
  std::unordered_map<uint32_t, Page> pages_;
  size_t realReads_ = 0;
};

}  // namespace br
