// One host-log selection rule of the server's configuration document: which host log
// records go into the detail package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LogFilter {
  std::string name;       // searched (case respected) in a record's module tag
  uint32_t logCount = 0;  // how many of the last matching records, 1 to 999
  std::vector<std::string> modules, crashInfos, errorAddresses;
};
