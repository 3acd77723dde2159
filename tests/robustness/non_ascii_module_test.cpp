// A real crash inside a DLL loaded from a path the ANSI code page cannot hold (a
// Chinese character): its frames are named, it is the crash module, and its frames
// are in the signature the crash hash is made of.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "analysis/crash_signature.h"
#include "robustness/hostile_run.h"
#include "support/test_util.h"

namespace {

// "==name==" sections of walk_probe's output.
std::map<std::string, std::string> Sections(const std::string& text) {
  std::map<std::string, std::string> sections;
  std::istringstream in(text);
  std::string line, name, value;
  // Stores the section read so far without its final newline, so a one-line section compares equal
  // to a bare value. Text before the first header has no name yet and is dropped.
  auto flush = [&]() {
    if (!name.empty()) {
      if (!value.empty() && value.back() == '\n') value.pop_back();
      sections[name] = value;
    }
  };
  while (std::getline(in, line)) {
    // A header needs at least one character between the marks, so a bare "====" counts as content.
    // For "==hash==" the length is 8, and the 4 characters from index 2 are the name.
    if (line.size() > 4 && line.compare(0, 2, "==") == 0 && line.compare(line.size() - 2, 2, "==") == 0) {
      flush();
      name = line.substr(2, line.size() - 4);
      value.clear();
    } else {
      value += line + "\n";
    }
  }
  // No header follows the last section, so it has to be stored here.
  flush();
  return sections;
}

// Offset of an export from the module's load address. It stays the same wherever the DLL is
// loaded, so a value taken in this process can be compared with frames from the host.
uint32_t Rva(HMODULE dll, const char* name) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(GetProcAddress(dll, name))) -
                               reinterpret_cast<uintptr_t>(dll));
}

TEST(NonAsciiModule, CrashInADllOnAChinesePathIsNamed) {
  const std::wstring dir = br_test::MakeTempSubdir(L"\x6A21\x5757");  // 模块
  const std::wstring dllName = L"crash_\x4E2D.dll";                  // crash_中.dll
  const std::wstring dll = dir + dllName;
  ASSERT_TRUE(CopyFileW((br_test::BinDir() + L"testhost_crash.dll").c_str(), dll.c_str(), FALSE));
  char ansi[MAX_PATH] = {};
  BOOL lost = FALSE;
  // Only decides whether the note is printed; the checks below are the same on every code page.
  WideCharToMultiByte(CP_ACP, 0, dllName.c_str(), -1, ansi, MAX_PATH, nullptr, &lost);
  if (!lost) std::printf("note: the ANSI code page %u holds the name; the wide path is shown anyway\n", GetACP());

  const std::wstring probeOut = dir + L"probe.txt";
  // Has to be set before the host starts, because child processes inherit the environment as it is
  // at their creation.
  ASSERT_TRUE(SetEnvironmentVariableW(L"BR_WALK_PROBE_OUT", probeOut.c_str()));
  hostile::Run run = hostile::RunHost(L"--dll " + br_test::Quote(dll) + L" --reporter " +
                                          br_test::Quote(br_test::BinDir() + L"walk_probe.exe"),
                                      L"non_ascii");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.outcome["outcome"], "released") << run.output;
  std::string text;
  ASSERT_TRUE(br_test::ReadFileBytes(probeOut, &text)) << run.output;
  std::map<std::string, std::string> probe = Sections(text);

  size_t at = run.output.find("dll_base=");
  // "dll_base=" is 9 characters long and is followed by 8 hexadecimal digits.
  ASSERT_NE(at, std::string::npos) << run.output;
  const uint32_t base = static_cast<uint32_t>(std::stoul(run.output.substr(at + 9, 8), nullptr, 16));
  // Maps the DLL without running its DllMain, just to look up its exports. It may land on another
  // base than in the host.
  HMODULE local = LoadLibraryExW(dll.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(local, nullptr);
  const uint32_t crash = Rva(local, "DllCrash"), level2 = Rva(local, "DllLevel2"),
                 level1 = Rva(local, "DllLevel1");
  FreeLibrary(local);

  const std::string name = br_test::Narrow(dllName);  // UTF-8
  std::istringstream lines(probe["callstack"]);
  std::string line;
  // Innermost frame first, the order in which the call stack lines are expected.
  const uint32_t entries[] = {crash, level2, level1};
  std::string expectedSource;
  for (uint32_t entry : entries) {
    ASSERT_TRUE(std::getline(lines, line)) << probe["callstack"];
    char head[32];
    // "0x", 8 digits and "[" make 11 characters, which is why 11 are compared and the offset is
    // parsed from index 11.
    std::snprintf(head, sizeof(head), "0x%08X[", base);
    ASSERT_EQ(line.compare(0, 11, head), 0) << line;
    const uint32_t offset = static_cast<uint32_t>(std::stoul(line.substr(11), nullptr, 16));
    // The frame must lie past the function's first byte and less than 64 bytes in: an entry at
    // 0x1000 accepts 0x1001 to 0x103F. A function that grows beyond that needs a wider window.
    EXPECT_TRUE(offset > entry && offset < entry + 64) << line;
    EXPECT_NE(line.find("] " + name + ": ("), std::string::npos) << line;
    char element[32];
    // The signature writes offsets as eight lower-case digits, so 0x1A2B becomes "::00001a2b;".
    std::snprintf(element, sizeof(element), "::%08x;", offset);
    expectedSource += name + element;
  }
  EXPECT_EQ(probe["crash_module"], name);
  // Compares just the leading part, as the frames of the callers outside the DLL may follow.
  EXPECT_EQ(probe["signature_source"].compare(0, expectedSource.size(), expectedSource), 0)
      << probe["signature_source"];
  EXPECT_NE(probe["modules"].find(br_test::Narrow(dll) + " ["), std::string::npos) << probe["modules"];

  // The hash is the digest of the signature over those elements.
  const std::string report = probe["report"];
  at = report.find("Address: ");
  ASSERT_NE(at, std::string::npos);
  const uint32_t address = static_cast<uint32_t>(std::stoul(report.substr(at + 9, 8), nullptr, 16));
  EXPECT_EQ(probe["crash_offset"], std::to_string(address - base));
  // Built from the probe's whole source, not from expectedSource, since the hash also covers the
  // frames after these three.
  const std::string signature =
      br::BuildCrashSignature(4050006, address, EXCEPTION_ACCESS_VIOLATION, probe["signature_source"]);
  EXPECT_EQ(probe["hash"], br_test::Narrow(br::DigestToHex(br::CrashDigest(signature))));
}

}  // namespace
