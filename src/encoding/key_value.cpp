/*
 * Splits a two-pair reply into its values, matching the pair names without regard to ASCII case.
 * ParseKeyValueA turns away an empty text and turns an exception into false, while ParseTwoPairs
 * walks the pairs. The text is passed by value, so the walk can modify its own copy.
 */
#include "encoding/key_value.h"

#include <windows.h>

#include "logging/log.h"
#include "encoding/text_convert.h"

namespace {

unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

bool EqualsIgnoreCaseA(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[i]);
    if (ca >= 0x80 && IsDBCSLeadByte(ca) && i + 1 < a.size()) {
      // Trail bytes of double-byte characters include ASCII letters; compare the
      // whole character as it is.
      if (ca != cb || a[i + 1] != b[i + 1]) return false;
      ++i;
      continue;
    }
    if (FoldAscii(ca) != FoldAscii(cb)) return false;
  }
  return true;
}

namespace {

bool ParseTwoPairs(const std::string& name1, const std::string& name2, std::string* value1,
                   std::string* value2, std::string& text) {
  // With this closing '&' the last pair ends like the first: "a=1&b=2" becomes "a=1&b=2&" and the
  // loop ends after two pairs. A text that already ended in '&' leaves a third, empty pair and is
  // refused.
  text += '&';
  int count = 0;
  size_t start = 0;  // the unparsed rest is text[start..]
  while (start < text.size()) {
    // Counting comes before the checks, so a break in the first pair ends with 1 and one in the
    // second with 2. Values assigned earlier are not taken back when the result is false.
    ++count;
    if (count > 2) {
      Log(BR_LOG_MODULE, L"ParseKeyValueA failed: %s.", AnsiToWide(text.substr(start)).c_str());
      return false;
    }
    size_t amp = text.find('&', start);
    if (amp == std::string::npos) break;
    std::string pair = text.substr(start, amp - start);
    size_t eq = pair.find('=');
    if (eq == std::string::npos) break;
    std::string name = pair.substr(0, eq);
    if (EqualsIgnoreCaseA(name, name1)) {
      if (value1 != nullptr) *value1 = pair.substr(eq + 1);
    } else if (EqualsIgnoreCaseA(name, name2)) {
      if (value2 != nullptr) *value2 = pair.substr(eq + 1);
    } else {
      break;
    }
    start = amp + 1;
  }
  if (count != 2) {
    Log(BR_LOG_MODULE, L"ParseKeyValueA failed: %s.", AnsiToWide(text.substr(start)).c_str());
  }
  return count == 2;
}

}  // namespace

bool ParseKeyValueA(const std::string& name1, const std::string& name2, std::string* value1,
                    std::string* value2, std::string text) {
  if (text.empty()) return false;
  try {
    return ParseTwoPairs(name1, name2, value1, value2, text);
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"ParseKeyValueA failed: out of memory for %lu bytes",
        static_cast<unsigned long>(text.size()));
    return false;
  }
}
