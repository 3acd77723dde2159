// The payload encoding of EncryptPayload applied as the text is written, a piece at a
// time, so that a message of many MiB is never held whole: RC4 under the payload key,
// Base64 (three bytes carried over between pieces) and URL-encoding. The output of the
// pieces joined is byte for byte EncryptPayload of the text joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "encoding/payload_codec.h"

class PayloadStreamEncoder {
 public:
  // Receives the encoded text in pieces; false stops the encoder (Write and Finish then
  // answer false).
  using Sink = std::function<bool(const char* data, size_t length)>;

  explicit PayloadStreamEncoder(Sink sink);

  // Enciphers and encodes `length` more bytes of the plain text.
  bool Write(const void* plain, size_t length);
  bool Write(const std::string& plain) { return Write(plain.data(), plain.size()); }
  // Encodes the last bytes with their padding; call once, after the last Write.
  bool Finish();

  // Bytes given to the sink so far.
  uint64_t Emitted() const { return emitted_; }

 private:
  bool Emit(const std::string& encoded);

  Sink sink_;
  Rc4 cipher_;
  unsigned char carry_[3] = {};
  size_t carried_ = 0;
  uint64_t emitted_ = 0;
  bool failed_ = false;
};

// UrlEncodeBase64 of `length` bytes handed to `put` in pieces of about `pieceBytes`
// of input (rounded to whole Base64 groups), so a large package is encoded without a
// copy of its own size. False as soon as `put` answers false.
bool ForEachUrlBase64Piece(const void* bytes, size_t length, size_t pieceBytes,
                           const std::function<bool(const std::string& piece)>& put);
