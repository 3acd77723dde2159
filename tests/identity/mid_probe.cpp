// Prints the machine identifier and its inputs, one "key=value" line each, for the
// comparison with what Linux itself reports about this machine (mid_probe_check.py).
#include <cstdio>

#include "identity/mid_generator.h"

int wmain() {
  br::MidResult result;
  br::CMIDGenerator::Instance().Generate(&result);
  std::printf("HarddiskID=%s\nCPUTrademark=%s\nMAC=%s\nDescription=%s\nMID=%lu\n",
              result.inputs.harddiskId.c_str(), result.inputs.cpuTrademark.c_str(),
              result.inputs.mac.c_str(), result.inputs.macDescription.c_str(),
              static_cast<unsigned long>(result.mid));
  return 0;
}
