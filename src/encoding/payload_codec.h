// Payload encodings of the report protocol: the RC4 payload cipher, Base64 and
// URL-encoding, and their combinations used for message bodies and replies.
//
// Everything here is pure and safe from any thread; nothing throws. Decoders read
// exactly the length they are given and never past it, whatever the bytes are
// (replies travel over plain HTTP and may have been changed on the way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// RC4 as published, with a key of any length from 1 to 256 bytes. One object is one
// key stream: construct a fresh one per message so no key stream is reused across
// messages. An empty key mixes nothing into the schedule (the caller's mistake, but
// not a crash).
class Rc4 {
 public:
  Rc4(const void* key, size_t keyLength);
  // XORs `length` bytes of key stream into `out`; `in` and `out` may be the same.
  void Process(const void* in, void* out, size_t length);

 private:
  uint8_t state_[256];
  uint8_t x_ = 0;
  uint8_t y_ = 0;
};

// The payload cipher key, the deployment setting shared with the report server.
const char* PayloadCipherKey();

// RC4 under the payload key, then UrlEncodeBase64. Empty when memory runs out
// (logged as "Malloc failed when encypting!").
std::string EncryptPayload(const std::string& plain);

// UrlDecodeBase64, then RC4 under the payload key; the plain text up to its first
// NUL byte. Empty for empty or invalid input.
std::string DecryptPayload(const std::string& text);

// Base64 (standard alphabet, "=" padding, no line breaks), then URL-encoding.
std::string UrlEncodeBase64(const void* bytes, size_t length);

// URL-decoding, then Base64 decoding. The result keeps its exact length (it may hold
// NUL bytes). Null, empty or invalid input gives an empty result.
std::string UrlDecodeBase64(const char* text, size_t length);

// The steps on their own, for callers that need one of them and for tests.
std::string Base64Encode(const void* bytes, size_t length);
// Stops at a NUL byte, the end or the first "="; a space counts as "+"; other bytes
// outside the alphabet are skipped. False (and `out` empty) when the text stopped at
// "=" after a number of characters that cannot precede padding.
bool Base64Decode(const char* text, size_t length, std::string* out);
// Letters, digits and "-_.!~*'()" stay; every other byte becomes "%XX" (upper case).
std::string UrlEncode(const char* text, size_t length);
// "%XX" with two upper-case hex digits gives that byte; anything else, a lone "%"
// included, is copied as it is. "+" stays "+".
std::string UrlDecode(const char* text, size_t length);
