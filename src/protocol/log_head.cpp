/*
 * Converts a bounded prefix of a UTF-8 text for logging.
 */
#include "protocol/log_head.h"

#include <cstring>

#include "encoding/text_convert.h"
#include "logging/log_text.h"

namespace {

constexpr size_t kHeadBytes = 4 * br::kMaxLogMessageUnits;

}  // namespace

std::wstring Utf8LogHead(const char* text) {
  if (!text) return std::wstring();
  // The extra byte tells a longer text from one that just fits.
  const size_t length = strnlen(text, kHeadBytes + 1);
  if (length <= kHeadBytes) return Utf8ToWide(text);
  return Utf8ToWide(std::string(text, kHeadBytes));
}

std::wstring Utf8LogHead(const std::string& text) { return Utf8LogHead(text.c_str()); }
