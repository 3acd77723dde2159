#include "core/remote_read.h"

#include <cstdlib>
#include <cstring>

#include "logging/log.h"

namespace br {

namespace {

constexpr uint32_t kPageSize = 4096;

// A byte buffer that grows without throwing.
struct ByteBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  ~ByteBuffer() { std::free(data); }

  bool Append(const void* bytes, size_t count) {
    if (size + count > capacity) {
      size_t wanted = capacity ? capacity * 2 : 2 * kPageSize;
      while (wanted < size + count) wanted *= 2;
      void* grown = std::realloc(data, wanted);
      if (!grown) return false;
      data = static_cast<uint8_t*>(grown);
      capacity = wanted;
    }
    std::memcpy(data + size, bytes, count);
    size += count;
    return true;
  }
};

}  // namespace

bool ReadRemoteExact(HANDLE process, uintptr_t address, void* buffer, SIZE_T size) {
  SIZE_T got = 0;
  return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), buffer, size, &got) &&
         got == size;
}

RemoteDword ReadRemoteDword(HANDLE process, uint32_t base, uint32_t offset) {
  RemoteDword result{process, 0};
  if (base == 0) return result;
  uint32_t value = 0;
  if (ReadRemoteExact(process, static_cast<uintptr_t>(base) + offset, &value, sizeof(value)))
    result.value = value;
  return result;
}

RemoteDword ReadRemoteDword(RemoteDword previous, uint32_t offset) {
  return ReadRemoteDword(previous.process, previous.value, offset);
}

wchar_t* ReadExtendedInfoText(HANDLE process, uint32_t address, size_t* length) {
  *length = 0;
  ByteBuffer gathered;
  size_t scanned = 0;  // bytes of whole characters already searched for the zero
  bool found = false;
  uint32_t next = address;
  uint8_t page[kPageSize];
  while (!found) {
    if (gathered.size >= kExtendedInfoLimit) {
      Log(BR_LOG_MODULE, L"Extended info longer than %lu bytes, cut",
          static_cast<unsigned long>(kExtendedInfoLimit));
      scanned = kExtendedInfoLimit;
      break;
    }
    const uint32_t piece = kPageSize - next % kPageSize;
    bool ok = next != 0 && ReadRemoteExact(process, next, page, piece);
    if (ok ? !gathered.Append(page, piece) : !gathered.Append("\0\0\0\0", 4)) {
      Log(BR_LOG_MODULE, L"Extended info read out of memory at %lu bytes",
          static_cast<unsigned long>(gathered.size));
      break;
    }
    // Characters sit at even offsets from the text's start, so one may straddle two
    // pieces when the text starts on an odd address; it is searched once it is whole.
    while (scanned + 2 <= gathered.size) {
      if ((gathered.data[scanned] | gathered.data[scanned + 1]) == 0) {
        found = true;
        break;
      }
      scanned += 2;
    }
    if (!ok) break;  // the zeros appended above end the text
    next += piece;
    if (next == 0) break;  // wrapped past the top of the address space
  }
  const size_t chars = scanned / 2;
  wchar_t* text = static_cast<wchar_t*>(std::calloc(chars + 2, sizeof(wchar_t)));
  if (!text) {
    Log(BR_LOG_MODULE, L"Extended info copy failed, chars=%lu", static_cast<unsigned long>(chars));
    return nullptr;
  }
  if (chars) std::memcpy(text, gathered.data, chars * 2);
  *length = chars;
  return text;
}

}  // namespace br
