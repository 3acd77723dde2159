// os_version_probe.exe: prints the running system's version numbers as ntdll reports
// them (platform, major, minor, build) and the machine id, one key=value per line.
#include <windows.h>

#include <cstdio>

#include "identity/mid_generator.h"

namespace {

struct VersionInfo {
  ULONG size, major, minor, build, platform;
  WCHAR csd[128];
};

}  // namespace

int wmain() {
  using RtlGetVersionFunc = LONG(WINAPI*)(VersionInfo*);
  auto getVersion = reinterpret_cast<RtlGetVersionFunc>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  VersionInfo v = {};
  v.size = sizeof(v);
  if (!getVersion || getVersion(&v) != 0) return 1;
  std::printf("OSID=%lu\nOSMajVer=%lu\nOSMinVer=%lu\nOSBuildNo=%lu\nMID=%lu\n", v.platform,
              v.major, v.minor, v.build & 0xFFFF,
              static_cast<unsigned long>(br::CMIDGenerator::Instance().Generate()));
  return 0;
}
