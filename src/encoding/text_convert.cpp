/*
 * Converts text between UTF-8, the system code page and UTF-16, and holds small helpers for
 * splitting, hex output, bounded copies and lower case. The converters return an empty string for
 * null input and, after a log line, when memory runs out. The overloads for string objects pass
 * c_str() on, so their text ends at the first NUL. AnsiToWide falls back on AnsiBytesToWideLossy
 * when the system conversion fails, so the ASCII part of a message survives.
 */
#include "encoding/text_convert.h"

#include <windows.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

#include "logging/log.h"

namespace {

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::wstring Utf8ToWide(const char* text) {
  if (text == nullptr || *text == '\0') return std::wstring();
  size_t length = strlen(text);
  // MultiByteToWideChar takes its length as an int, so a longer text is refused before the cast
  // could change its value.
  if (length > static_cast<size_t>(INT_MAX)) {
    Log(BR_LOG_MODULE, L"Utf8ToWide: text of %lu bytes is too long", static_cast<unsigned long>(length));
    return std::wstring();
  }
  try {
    // The first call only measures, the second fills the buffer. The length passed leaves out the
    // terminator, so the result contains none either.
    int needed = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
    if (needed <= 0) {
      Log(BR_LOG_MODULE, L"Utf8ToWide: MultiByteToWideChar failed err [%lu]", GetLastError());
      return std::wstring();
    }
    std::wstring result(static_cast<size_t>(needed), L'\0');
    int written = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), &result[0], needed);
    if (written <= 0) {
      Log(BR_LOG_MODULE, L"Utf8ToWide: MultiByteToWideChar failed err [%lu]", GetLastError());
      return std::wstring();
    }
    result.resize(static_cast<size_t>(written));
    return result;
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"Utf8ToWide: out of memory for %lu bytes", static_cast<unsigned long>(length));
    return std::wstring();
  }
}

std::wstring Utf8ToWide(const std::string& text) { return Utf8ToWide(text.c_str()); }

// Works in two passes: the first measures and finds where maxBytes cuts the text, the second
// writes exactly that many bytes. Both must give each character the same size, or the second would
// miss the end of the buffer. The cut falls between characters: a letter of 1 byte followed by one
// of 2 bytes, with maxBytes 2, keeps just the first.
std::string WideToUtf8(const wchar_t* text, size_t maxBytes) {
  if (text == nullptr) return std::string();
  // Measure first so the result is allocated once and the cut is known in advance.
  size_t total = 0;
  size_t end = 0;  // characters kept
  for (size_t i = 0; text[i] != L'\0';) {
    wchar_t c = text[i];
    size_t units = 1;
    size_t bytes;
    if (c < 0x80) {
      bytes = 1;
    } else if (c < 0x800) {
      bytes = 2;
    } else if (IsHighSurrogate(c) && IsLowSurrogate(text[i + 1])) {
      // Looking one unit ahead stays inside the text, because the current unit is not the
      // terminator.
      bytes = 4;
      units = 2;
    } else {
      // A surrogate without its partner also lands here and is encoded as a 3-byte unit of its
      // own.
      bytes = 3;
    }
    // total never exceeds maxBytes, so the subtraction cannot wrap; adding to total instead could
    // overflow for a very large limit.
    if (bytes > maxBytes - total) break;
    total += bytes;
    i += units;
    end = i;
  }
  std::string out;
  try {
    out.resize(total);
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"WideToUtf8: out of memory for %lu bytes", static_cast<unsigned long>(total));
    return std::string();
  }
  size_t o = 0;
  for (size_t i = 0; i < end;) {
    unsigned long cp = static_cast<unsigned short>(text[i]);
    if (IsHighSurrogate(text[i]) && i + 1 < end && IsLowSurrogate(text[i + 1])) {
      // Each half carries 10 bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned short>(text[i + 1]) - 0xDC00);
      i += 2;
    } else {
      i += 1;
    }
    if (cp < 0x80) {
      out[o++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      out[o++] = static_cast<char>(0xC0 | (cp >> 6));
      out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[o++] = static_cast<char>(0xE0 | (cp >> 12));
      out[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out[o++] = static_cast<char>(0xF0 | (cp >> 18));
      out[o++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string WideToUtf8(const std::wstring& text, size_t maxBytes) {
  return WideToUtf8(text.c_str(), maxBytes);
}

// Needs no code page: ASCII is kept, and a byte from 0x80 up becomes one '?' together with the
// byte after it, so "ab", C4, E3, "c" gives "ab?c". The output is never longer than the input, so
// the reserve is enough.
std::wstring AnsiBytesToWideLossy(const char* bytes, size_t length) {
  std::wstring out;
  if (bytes == nullptr) return out;
  try {
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      unsigned char b = static_cast<unsigned char>(bytes[i]);
      if (b < 0x80) {
        out.push_back(static_cast<wchar_t>(b));
      } else {
        out.push_back(L'?');
        ++i;  // the second byte of a double-byte character; the loop bound keeps it inside
      }
    }
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"AnsiToWide: out of memory for %lu bytes", static_cast<unsigned long>(length));
    return std::wstring();
  }
  return out;
}

std::wstring AnsiToWide(const char* text) {
  if (text == nullptr || *text == '\0') return std::wstring();
  size_t length = strlen(text);
  try {
    size_t prefix = 0;
    while (prefix < length && static_cast<unsigned char>(text[prefix]) < 0x80) ++prefix;
    // ASCII is copied without a system call. The rest starts on a character boundary, since no
    // byte before it can be the lead byte of a double-byte character.
    std::wstring result(text, text + prefix);
    if (prefix == length) return result;

    const char* rest = text + prefix;
    size_t restLength = length - prefix;
    // Stays 0 when the rest is too long for an int, which leads to the lossy conversion below.
    int needed = 0;
    if (restLength <= static_cast<size_t>(INT_MAX)) {
      needed = MultiByteToWideChar(CP_ACP, 0, rest, static_cast<int>(restLength), nullptr, 0);
    }
    if (needed > 0) {
      result.resize(prefix + static_cast<size_t>(needed));
      int written = MultiByteToWideChar(CP_ACP, 0, rest, static_cast<int>(restLength), &result[prefix], needed);
      if (written > 0) {
        result.resize(prefix + static_cast<size_t>(written));
        return result;
      }
      // Removes the room made for the failed conversion; otherwise its characters would stand
      // between the prefix and the fallback text.
      result.resize(prefix);
    }
    return result + AnsiBytesToWideLossy(rest, restLength);
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"AnsiToWide: out of memory for %lu bytes", static_cast<unsigned long>(length));
    return std::wstring();
  }
}

std::wstring AnsiToWide(const std::string& text) { return AnsiToWide(text.c_str()); }

void SplitString(const std::wstring& text, const std::wstring& separator,
                 std::vector<std::wstring>* list) {
  if (list == nullptr) return;
  list->clear();
  if (text.empty()) return;
  try {
    if (separator.empty()) {
      // Finding "" matches everywhere without advancing; splitting would never end.
      list->push_back(text);
      return;
    }
    // Every separator found ends a piece, so n separators give n + 1 pieces, empty ones included:
    // "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
    size_t start = 0;
    for (;;) {
      size_t match = text.find(separator, start);
      if (match == std::wstring::npos) break;
      list->push_back(text.substr(start, match - start));
      start = match + separator.size();
    }
    list->push_back(text.substr(start));
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"SplitString: out of memory for %lu characters",
        static_cast<unsigned long>(text.size()));
    // The caller gets no list at all rather than one that ends early.
    list->clear();
  }
}

// Two upper-case digits per byte, high half first, so 0x0F gives "0F" and the result always has 32
// characters.
std::wstring BytesToHex(const unsigned char bytes[16]) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  wchar_t out[33];
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[32] = L'\0';
  return std::wstring(out, 32);
}

// capacity is the whole buffer in characters, terminator included, and the buffer must already
// hold a terminated text. What does not fit is cut: "abc" in a buffer of 8 plus "defghi" gives
// "abcdefg" and returns 4.
size_t AppendBounded(wchar_t* buffer, const wchar_t* source, size_t capacity) {
  if (buffer == nullptr || source == nullptr || capacity == 0) return 0;
  size_t length = wcsnlen(buffer, capacity);
  if (length >= capacity) return 0;  // not terminated inside its capacity: leave it alone
  size_t appended = 0;
  while (length + 1 < capacity && source[appended] != L'\0') {
    buffer[length++] = source[appended++];
  }
  buffer[length] = L'\0';
  return appended;
}

// The buffer must have room for kPathBufferChars characters. It is emptied first, so a null source
// leaves an empty text, and source must not point to the buffer itself.
size_t AssignBounded(wchar_t* buffer, const wchar_t* source) {
  if (buffer == nullptr) return 0;
  buffer[0] = L'\0';
  return AppendBounded(buffer, source, kPathBufferChars);
}

// Works on a copy, one UTF-16 unit at a time, so the length stays the same; which letters change
// depends on the C locale in force.
std::wstring LowerCaseText(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}
