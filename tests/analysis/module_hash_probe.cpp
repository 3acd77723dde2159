// Prints GetModuleHashStr of each path argument, one per line, for the Linux-side
// comparison with Python's hashlib.
#include <cstdio>
#include <string>

#include "analysis/crash_signature.h"

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring hash = br::GetModuleHashStr(argv[i]);
    std::printf("%s\n", std::string(hash.begin(), hash.end()).c_str());  // hex digits only
  }
  return 0;
}
