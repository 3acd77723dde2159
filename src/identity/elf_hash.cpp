/*
 * Hashes a byte run into 28 bits; bits pushed above bit 27 are XORed back in at bits 4 to 7.
 */
#include "identity/elf_hash.h"

namespace br {

uint32_t ElfHash(const uint8_t* bytes, size_t size) {
  uint32_t h = 0;
  for (size_t i = 0; i < size; ++i) {
    h = (h << 4) + bytes[i];
    uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

}  // namespace br
