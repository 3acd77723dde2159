// Test fixture: bytes placed so that they end exactly where an unreadable page
// begins. Any read past the given length faults at once instead of going unseen.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

namespace br_test {

class GuardedBuffer {
 public:
  GuardedBuffer() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    guarded_ = base_ != nullptr && VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old);
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  bool ok() const { return guarded_; }
  size_t capacity() const { return page_; }

  // Copies `bytes` (at most one page) to the end of the readable page and returns
  // where they start.
  const char* Place(const std::string& bytes) {
    char* start = base_ + page_ - bytes.size();
    memcpy(start, bytes.data(), bytes.size());
    return start;
  }

 private:
  char* base_ = nullptr;
  size_t page_ = 0;
  bool guarded_ = false;
};

}  // namespace br_test
