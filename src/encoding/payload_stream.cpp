#include "encoding/payload_stream.h"

#include <cstring>
#include <utility>

namespace {

// Input bytes enciphered per step: a few KiB keeps the copies small and the calls few.
constexpr size_t kStepBytes = 48 * 1024;  // a multiple of 3

}  // namespace

PayloadStreamEncoder::PayloadStreamEncoder(Sink sink)
    : sink_(std::move(sink)), cipher_(PayloadCipherKey(), strlen(PayloadCipherKey())) {}

bool PayloadStreamEncoder::Emit(const std::string& encoded) {
  if (failed_) return false;
  if (encoded.empty()) return true;
  if (!sink_(encoded.data(), encoded.size())) {
    failed_ = true;
    return false;
  }
  emitted_ += encoded.size();
  return true;
}

bool PayloadStreamEncoder::Write(const void* plain, size_t length) {
  if (failed_) return false;
  const unsigned char* in = static_cast<const unsigned char*>(plain);
  std::string block;
  while (length > 0) {
    // The carried bytes first, then whole groups of three; the rest waits for more.
    size_t take = length < kStepBytes ? length : kStepBytes;
    block.assign(reinterpret_cast<const char*>(carry_), carried_);
    size_t start = block.size();
    block.resize(start + take);
    cipher_.Process(in, &block[start], take);
    in += take;
    length -= take;
    size_t whole = block.size() - block.size() % 3;
    carried_ = block.size() - whole;
    for (size_t i = 0; i < carried_; ++i) carry_[i] = static_cast<unsigned char>(block[whole + i]);
    if (!Emit(UrlEncodeBase64(block.data(), whole))) return false;
  }
  return true;
}

bool PayloadStreamEncoder::Finish() {
  if (failed_) return false;
  std::string last = UrlEncodeBase64(carry_, carried_);
  carried_ = 0;
  return Emit(last);
}

bool ForEachUrlBase64Piece(const void* bytes, size_t length, size_t pieceBytes,
                           const std::function<bool(const std::string& piece)>& put) {
  pieceBytes -= pieceBytes % 3;
  if (pieceBytes == 0) pieceBytes = 3;
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    size_t take = length < pieceBytes ? length : pieceBytes;
    if (!put(UrlEncodeBase64(at, take))) return false;
    at += take;
    length -= take;
  }
  return true;
}
