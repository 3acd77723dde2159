/*
 * Turns message bodies into text that can travel inside a URL, and replies back into plain text.
 * Outgoing text passes through the cipher, Base64 and URL-encoding; incoming text takes the same
 * steps in reverse. RC4 is its own inverse, so RunPayloadCipher serves both directions, starting a
 * new key stream on each call. The combined functions catch a failed allocation during these steps
 * and return an empty string, which callers cannot tell from an empty payload.
 */
#include "encoding/payload_codec.h"

#include <cstring>
#include <exception>

#include "deployment_config.h"
#include "logging/log.h"
#include "logging/log_text.h"
#include "encoding/text_convert.h"

// sizeof counts the literal's terminator, so more than 1 means at least one key character. The
// setting must stay a string literal or array: for a pointer, sizeof would give the pointer's size
// here and in RunPayloadCipher.
static_assert(sizeof(BR_CIPHER_KEY_A) > 1, "the payload cipher key must not be empty");

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789ABCDEF";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. '=' and the space are -1 as well,
// so the decoder must deal with them before the lookup.
struct Base64ReverseTable {
  signed char value[256];
  Base64ReverseTable() {
    memset(value, -1, sizeof(value));
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
  }
};

const Base64ReverseTable& ReverseTable() {
  // A local static is built once, on first use, and C++ makes that initialization thread-safe;
  // afterwards the table is only read.
  static const Base64ReverseTable table;
  return table;
}

struct UrlSafeTable {
  bool safe[256];
  UrlSafeTable() {
    for (int c = 0; c < 256; ++c) {
      // The test for 0 is needed because strchr also finds the terminator of its string, which
      // would mark the NUL byte as one to leave unescaped.
      safe[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (c != 0 && strchr("-_.!~*'()", c) != nullptr);
    }
  }
};

const UrlSafeTable& SafeTable() {
  static const UrlSafeTable table;
  return table;
}

// Only upper-case digits count: the server always sends them that way, and a
// lower-case escape is left alone (so "%2b" is not a plus sign).
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string RunPayloadCipher(const std::string& bytes) {
  std::string out(bytes);
  // The literal's terminator is not part of the key; both ends must use the same bytes.
  Rc4 cipher(BR_CIPHER_KEY_A, sizeof(BR_CIPHER_KEY_A) - 1);
  if (!out.empty()) cipher.Process(out.data(), &out[0], out.size());
  return out;
}

}  // namespace

// The state starts as the values 0 to 255 in order and is only ever swapped, so it stays a
// permutation. A short key is repeated through i % keyLength, and key bytes after the 256th have
// no effect. The uint8_t arithmetic supplies the wrap modulo 256 that RC4 relies on.
Rc4::Rc4(const void* key, size_t keyLength) {
  const uint8_t* k = static_cast<const uint8_t*>(key);
  for (int i = 0; i < 256; ++i) state_[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    uint8_t keyByte = (keyLength == 0 || k == nullptr) ? 0 : k[i % keyLength];
    j = static_cast<uint8_t>(j + keyByte + state_[i]);
    uint8_t t = state_[i];
    state_[i] = state_[j];
    state_[j] = t;
  }
}

void Rc4::Process(const void* in, void* out, size_t length) {
  const uint8_t* src = static_cast<const uint8_t*>(in);
  uint8_t* dst = static_cast<uint8_t*>(out);
  // The positions are written back at the end, so a later call continues the stream: two calls of
  // 10 bytes give the same output as one of 20. Each source byte is read before its target is
  // written, which is what makes in-place use work.
  uint8_t x = x_, y = y_;
  for (size_t i = 0; i < length; ++i) {
    x = static_cast<uint8_t>(x + 1);
    uint8_t sx = state_[x];
    y = static_cast<uint8_t>(y + sx);
    uint8_t sy = state_[y];
    state_[x] = sy;
    state_[y] = sx;
    dst[i] = src[i] ^ state_[static_cast<uint8_t>(sx + sy)];
  }
  x_ = x;
  y_ = y;
}

const char* PayloadCipherKey() { return BR_CIPHER_KEY_A; }

std::string Base64Encode(const void* bytes, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  if (in == nullptr || length == 0) return std::string();
  // Keeps the size computed below from wrapping. With a 32-bit size_t the limit is 3221225466
  // bytes, whose encoding takes 4294967288 characters and still fits.
  if (length > (static_cast<size_t>(-1) / 4) * 3 - 3) throw std::bad_alloc();
  std::string out(4 * ((length + 2) / 3), '\0');
  char* o = &out[0];
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, cut into four groups of 6 from the top: "Man" becomes "TWFu".
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = kBase64Alphabet[v & 63];
  }
  // One byte left over fills two characters, the low 4 bits of the second being zero: "M" becomes
  // "TQ==". Two bytes fill three characters: "Ma" becomes "TWE=".
  if (length - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (length - i == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  return out;
}

bool Base64Decode(const char* text, size_t length, std::string* out) {
  out->clear();
  if (text == nullptr) return true;
  const signed char* table = ReverseTable().value;
  // Every accepted character adds 6 bits, so the output never passes 3/4 of the input.
  out->resize(length / 4 * 3 + 3);
  // The extra 3 bytes cover an incomplete last group and keep the buffer non-empty for length 0.
  char* o = &(*out)[0];
  uint32_t bits = 0;
  int bitCount = 0;
  size_t accepted = 0;
  bool stoppedAtPad = false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\0') break;
    if (c == '=') {
      stoppedAtPad = true;
      break;
    }
    if (c == ' ') c = '+';  // a form decoder on the way may have turned "+" into a space
    int v = table[c];
    if (v < 0) continue;
    ++accepted;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    bitCount += 6;
    // At most 6 bits wait between characters, so the accumulator never holds more than 12. For
    // "TWFu" the second character makes 12 bits: one byte goes out and 4 bits stay.
    if (bitCount >= 8) {
      bitCount -= 8;
      *o++ = static_cast<char>((bits >> bitCount) & 0xFF);
      bits &= (1u << bitCount) - 1;
    }
  }
  out->resize(static_cast<size_t>(o - out->data()));
  // Padding can follow only 2 or 3 characters of a group; after a full group it is not needed, and
  // a single character holds too few bits for a byte. The number of '=' is not checked, and text
  // without any is accepted, so "TQ" still gives "M".
  if (stoppedAtPad && (accepted % 4 == 0 || accepted % 4 == 1)) {
    out->clear();
    return false;
  }
  return true;
}

std::string UrlEncode(const char* text, size_t length) {
  if (text == nullptr || length == 0) return std::string();
  const bool* safe = SafeTable().safe;
  size_t escapes = 0;
  // Counting the escapes first allows one allocation of the exact size: "a b" has one escape and
  // needs 3 + 2 = 5 characters for "a%20b".
  for (size_t i = 0; i < length; ++i) escapes += safe[static_cast<unsigned char>(text[i])] ? 0 : 1;
  if (escapes > (static_cast<size_t>(-1) - length) / 2) throw std::bad_alloc();
  std::string out(length + 2 * escapes, '\0');
  char* o = &out[0];
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (safe[c]) {
      *o++ = static_cast<char>(c);
    } else {
      *o++ = '%';
      *o++ = kHexDigits[c >> 4];
      *o++ = kHexDigits[c & 0x0F];
    }
  }
  return out;
}

std::string UrlDecode(const char* text, size_t length) {
  std::string out;
  if (text == nullptr || length == 0) return out;
  out.resize(length);
  size_t o = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    // Both digits must lie inside the given length, so a '%' among the last two bytes is copied as
    // it is. After an escape, i skips the digits and the loop's own step passes the '%'.
    if (c == '%' && length - i > 2) {
      int high = HexValue(static_cast<unsigned char>(text[i + 1]));
      int low = HexValue(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        out[o++] = static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out[o++] = c;
  }
  out.resize(o);
  return out;
}

std::string UrlEncodeBase64(const void* bytes, size_t length) {
  try {
    std::string base64 = Base64Encode(bytes, length);
    return UrlEncode(base64.data(), base64.size());
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"UrlEncodeBase64: out of memory for %lu bytes", static_cast<unsigned long>(length));
    return std::string();
  }
}

std::string UrlDecodeBase64(const char* text, size_t length) {
  if (text == nullptr || length == 0) return std::string();
  try {
    std::string decoded = UrlDecode(text, length);
    std::string bytes;
    if (!Base64Decode(decoded.data(), decoded.size(), &bytes)) return std::string();
    return bytes;
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"UrlDecodeBase64: out of memory for %lu bytes", static_cast<unsigned long>(length));
    return std::string();
  }
}

namespace {

// What the log record of a payload can show: a record cuts its message at
// kMaxLogMessageUnits, and no character takes more than two bytes in the system code
// page, so converting this head gives the same line as converting the whole text.
std::wstring PayloadLogHead(const std::string& text) {
  const size_t headBytes = 2 * br::kMaxLogMessageUnits;
  if (text.size() <= headBytes) return AnsiToWide(text);
  return AnsiToWide(text.substr(0, headBytes));
}

}  // namespace

std::string EncryptPayload(const std::string& plain) {
  std::string result;
  try {
    std::string cipherText = RunPayloadCipher(plain);
    std::string base64 = Base64Encode(cipherText.data(), cipherText.size());
    result = UrlEncode(base64.data(), base64.size());
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"Malloc failed when encypting!");
    return std::string();
  }
  Log(BR_LOG_MODULE, L"encrypted text=%s", PayloadLogHead(result).c_str());
  return result;
}

std::string DecryptPayload(const std::string& text) {
  std::string result;
  try {
    // Empty input, bad Base64 and lack of memory all arrive here as empty bytes and end as an
    // empty result.
    std::string bytes = UrlDecodeBase64(text.data(), text.size());
    std::string plain = RunPayloadCipher(bytes);
    // The plain text is a NUL-terminated string; whatever follows a NUL is dropped.
    result.assign(plain.c_str());
  } catch (const std::exception&) {
    return std::string();  // the caller reports the empty result
  }
  Log(BR_LOG_MODULE, L"decrypted text=%s", PayloadLogHead(result).c_str());
  return result;
}
