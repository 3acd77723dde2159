// One log filter of the server's configuration: which crashes it applies to and how
// many records of the host's log it asks for. Texts are 8-bit (UTF-8) as the server
// sent them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LogFilter {
  std::string name;      // entry name without ".zlg"; also the module-text pattern
  uint32_t logCount = 0; // at most this many records, the last ones of the run
  std::vector<std::string> modules;         // substrings of the call-stack text
  std::vector<std::string> crashInfos;      // crash hashes
  std::vector<std::string> errorAddresses;  // exception addresses printed with "%p"
};
