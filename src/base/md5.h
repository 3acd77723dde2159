// MD5 message digest as published in RFC 1321. Used for the crash signature, file
// hashes and the machine identifier; not for anything that needs to resist attack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace br {

using Md5Digest = std::array<uint8_t, 16>;

class Md5 {
 public:
  Md5();
  void Update(const void* data, size_t size);
  // Finishes the digest; the object must not be updated afterwards.
  Md5Digest Final();

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t bit_count_ = 0;
  uint8_t buffer_[64];
};

Md5Digest ComputeMd5(const void* data, size_t size);

}  // namespace br
