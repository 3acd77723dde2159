/*
 * Turns the disk id, the processor brand and the adapter address into one 28-bit number and logs
 * how it came about. Generate gathers the texts, hashes them with MD5, folds the digest and then
 * lays out the log text from the same values.
 */
#include "identity/mid_generator.h"

#include <cstdio>

#include "identity/cpu_trademark.h"
#include "identity/elf_hash.h"
#include "identity/harddisk_id.h"
#include "identity/mac_address.h"
#include "logging/log.h"
#include "encoding/text_convert.h"

namespace br {

uint32_t ComputeMid(const MidInputs& inputs, Md5Digest* digest) {
  Md5 md5;
  // The order of these updates is part of the identifier: swapping two changes the result for
  // nearly every machine. Without separators, "AB" then "C" hashes like "A" then "BC".
  md5.Update(inputs.harddiskId.data(), inputs.harddiskId.size());
  md5.Update(inputs.cpuTrademark.data(), inputs.cpuTrademark.size());
  md5.Update(inputs.mac.data(), inputs.mac.size());
  *digest = md5.Final();
  return ElfHash(digest->data(), digest->size());
}

std::string BuildMidLogText(const MidInputs& inputs, const Md5Digest& digest, uint32_t mid) {
  const std::string guid = WideToUtf8(BytesToHex(digest.data()));
  char midText[16];
  snprintf(midText, sizeof(midText), "%lu", static_cast<unsigned long>(mid));
  std::string text = "CMIDGenerator::Generate\r\nMAC: ";
  text += inputs.mac;
  text += " (";
  text += inputs.macDescription;
  text += ")\r\nHarddiskID: ";
  text += inputs.harddiskId;
  text += "\r\nCPUTrademark: ";
  text += inputs.cpuTrademark;
  text += "\r\n\r\nGUID: ";
  text += guid;
  text += "\r\nMID: ";
  text += midText;
  return text;
}

CMIDGenerator& CMIDGenerator::Instance() {
  static CMIDGenerator instance;
  return instance;
}

uint32_t CMIDGenerator::Generate() {
  MidResult result;
  return Generate(&result);
}

uint32_t CMIDGenerator::Generate(MidResult* result) {
  *result = MidResult();
  MidInputs& inputs = result->inputs;
  // The results are ignored on purpose: a source that fails leaves its text empty, and an empty
  // text adds nothing to the hash.
  GetHarddiskID(&inputs.harddiskId);
  GetCPUTrademark(&inputs.cpuTrademark);
  GetMAC(&inputs.mac, &inputs.macDescription);
  result->mid = ComputeMid(inputs, &result->digest);
  result->logText = AnsiToWide(BuildMidLogText(inputs, result->digest, result->mid));
  // Passed as an argument, not as the format, because hardware texts may contain percent signs.
  Log(BR_LOG_MODULE, L"%s", result->logText.c_str());
  return result->mid;
}

}  // namespace br
