// The machine identifier (MID): a 28-bit number derived from the first disk's product
// id, the processor brand string and one network adapter's address, so that it stays
// the same for one machine and differs between machines. Nothing is stored; every
// call computes the value afresh and logs its inputs.
#pragma once

#include <cstdint>
#include <string>

#include "base/md5.h"

namespace br {

// The three hardware texts (narrow, each empty when its source failed) plus the
// chosen adapter's description, which is logged but not hashed.
struct MidInputs {
  std::string harddiskId;
  std::string cpuTrademark;
  std::string mac;
  std::string macDescription;
};

struct MidResult {
  MidInputs inputs;
  Md5Digest digest{};
  uint32_t mid = 0;
  std::wstring logText;  // the text of the one log entry
};

// MD5 over HarddiskID, CPUTrademark and MAC (no separators), folded by the ELF hash.
uint32_t ComputeMid(const MidInputs& inputs, Md5Digest* digest);

// The layout of the log entry, narrow (widened by the caller).
std::string BuildMidLogText(const MidInputs& inputs, const Md5Digest& digest, uint32_t mid);

// Single process-wide instance without data, so concurrent calls share nothing.
class CMIDGenerator {
 public:
  static CMIDGenerator& Instance();

  // Gathers the inputs, writes one log entry showing them and returns the MID. Never
  // fails: inputs that cannot be read are empty (all empty gives 48359726).
  uint32_t Generate();
  // The same, also handing out the inputs, digest and logged text.
  uint32_t Generate(MidResult* result);

  CMIDGenerator(const CMIDGenerator&) = delete;
  CMIDGenerator& operator=(const CMIDGenerator&) = delete;

 private:
  CMIDGenerator() = default;
};

}  // namespace br
