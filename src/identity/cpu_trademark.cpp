/*
 * Reads the processor's brand text from three CPUID leaves and cuts it at its end. Gathering the
 * registers and judging the bytes are separate steps, so the rule also works on bytes that never
 * came from CPUID.
 */
#include "identity/cpu_trademark.h"

#include <cpuid.h>

#include <cstring>

#include "logging/log.h"

namespace br {

std::string TrademarkFromBrandBytes(const unsigned char (&bytes)[48]) {
  if (bytes[0] == 0) return std::string();
  const char* text = reinterpret_cast<const char*>(bytes);
  // A brand that fills all 48 bytes has no NUL, so strnlen keeps the read inside the array.
  return std::string(text, strnlen(text, sizeof(bytes)));
}

bool GetCPUTrademark(std::string* text) {
  text->clear();
  unsigned char brand[48] = {};
  unsigned int a, b, c, d;
  // Without the extended leaves, CPUID answers other leaves with unrelated data.
  __cpuid(0x80000000u, a, b, c, d);
  // When the leaves are missing, brand stays zero-filled, and the rule above turns that into the
  // empty text reported as failure.
  if (a >= 0x80000004u) {
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
      __cpuid(0x80000002u + leaf, a, b, c, d);
      // The text lies in EAX, EBX, ECX, EDX order, 16 bytes per leaf: the third leaf fills bytes
      // 32 to 47.
      const unsigned int regs[4] = {a, b, c, d};
      memcpy(brand + leaf * 16, regs, sizeof(regs));
    }
  }
  *text = TrademarkFromBrandBytes(brand);
  if (text->empty()) {
    Log(BR_LOG_MODULE, L"GetCPUTrademark: the processor has no brand string.");
    return false;
  }
  return true;
}

}  // namespace br
