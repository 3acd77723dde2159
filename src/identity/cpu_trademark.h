// The processor brand string, one of the three inputs of the machine identifier.
#pragma once

#include <string>

namespace br {

// The 48-byte brand string of CPUID leaves 0x80000002..0x80000004, up to its first
// NUL and unchanged (leading blanks included). False with empty text when the
// processor has no brand string. Thread-safe.
bool GetCPUTrademark(std::string* text);

// The rule over the raw 48 bytes: empty when the first byte is 0, otherwise the text
// up to the first NUL or the end of the 48 bytes.
std::string TrademarkFromBrandBytes(const unsigned char (&bytes)[48]);

}  // namespace br
