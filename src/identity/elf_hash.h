// The hash of ELF symbol tables (PJW), which folds the identifier's digest into the
// 28-bit number the server messages carry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace br {

// Over `size` unsigned bytes; the result is always below 0x10000000.
uint32_t ElfHash(const uint8_t* bytes, size_t size);

}  // namespace br
