// Reads out of the crashed process: single 32-bit values, and the host's extended-info
// text, which the record only points to.
//
// Both work through ReadProcessMemory on a handle the caller owns; neither throws nor
// reads outside its own buffers, whatever the addresses. Safe from any thread.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace br {

// A value read out of `process`, with the handle beside it so reads can be chained
// (PEB -> loader data -> module list).
struct RemoteDword {
  HANDLE process;
  uint32_t value;
};

// Reads exactly `size` bytes at `address` of `process`; false when any byte is missing.
bool ReadRemoteExact(HANDLE process, uintptr_t address, void* buffer, SIZE_T size);

// The 32-bit value at base + offset in `process`; 0 when base is 0 or fewer than 4
// bytes could be read.
RemoteDword ReadRemoteDword(HANDLE process, uint32_t base, uint32_t offset);
// Follows a chain: reads at previous.value + offset in previous.process.
RemoteDword ReadRemoteDword(RemoteDword previous, uint32_t offset);

// Longest extended-info text taken from a host (in bytes): a wild pointer in a dying
// process must not exhaust our memory.
constexpr size_t kExtendedInfoLimit = 0x100000;

// Reads the NUL-terminated UTF-16 text at `address` in `process` page by page (a read
// never crosses a 4096-byte page), so a text that runs into an unreadable page is cut
// at the last readable byte instead of being lost. Address 0 or an unreadable start
// gives an empty text; a text without a zero within kExtendedInfoLimit bytes is cut
// there. Returns a calloc'd buffer of *length + 2 characters, zero-filled behind the
// text, which the caller frees with free(); null only when memory runs out.
wchar_t* ReadExtendedInfoText(HANDLE process, uint32_t address, size_t* length);

}  // namespace br
