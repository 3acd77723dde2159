// End to end: testhost really crashes under Wine and hands its record to walk_probe,
// which runs the reporter's own loading, stack walk and report text. The host writes
// the addresses of the functions on the crash's call chain beforehand; the test
// checks the call stack against them, recomputes the signature and hash from the
// rule, and checks the module table against the files on disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/md5.h"
#include "encoding/payload_codec.h"
#include "support/test_util.h"

namespace {

using br_test::BinDir;
using br_test::Widen;

std::map<std::string, std::string> ReadSections(const std::string& text) {
  std::map<std::string, std::string> sections;
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.size() > 4 && line.compare(0, 2, "==") == 0 && line.compare(line.size() - 2, 2, "==") == 0) {
      current = line.substr(2, line.size() - 4);
      sections[current];
    } else if (!current.empty()) {
      sections[current] += line + "\n";
    }
    pos = end + 1;
  }
  for (auto& s : sections) {
    if (!s.second.empty()) s.second.pop_back();  // the newline the probe adds after each value
  }
  return sections;
}

uint32_t Hex(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16)); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

struct FrameLine {
  bool searched = false;   // "0X"
  bool known = false;      // module identified
  uint32_t base = 0;
  uint32_t offset = 0;
  std::string module;
};

bool ParseFrameLine(const std::string& line, FrameLine* f) {
  char prefix[3] = {};
  unsigned base = 0, offset = 0;
  char name[261] = {};
  if (std::sscanf(line.c_str(), "%2c%8X[%X] %260[^:]: (", prefix, &base, &offset, name) == 4) {
    f->known = true;
  } else if (std::sscanf(line.c_str(), "%2c%8X<unknown module>: (", prefix, &base) == 2) {
    f->known = false;
  } else {
    return false;
  }
  if (std::strcmp(prefix, "0x") != 0 && std::strcmp(prefix, "0X") != 0) return false;
  f->searched = prefix[1] == 'X';
  f->base = base;
  f->offset = offset;
  f->module = name;
  return true;
}

// The little-endian 32-bit link time stamp of an image file, read independently.
bool FileLinkStamp(const std::wstring& path, uint32_t* stamp, uint64_t* size) {
  std::string bytes;
  if (!br_test::ReadFileBytes(path, &bytes) || bytes.size() < 64) return false;
  uint32_t peOffset;
  std::memcpy(&peOffset, bytes.data() + 60, 4);
  if (peOffset + 12 > bytes.size()) return false;
  std::memcpy(stamp, bytes.data() + peOffset + 8, 4);
  *size = bytes.size();
  return true;
}

std::string Stamp(uint32_t t) {
  time_t value = static_cast<time_t>(t);
  struct tm* g = gmtime(&value);
  char text[40];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S GMT", g);
  return text;
}

struct ModeCase {
  const char* mode;
  bool inDll;          // the crash happens inside testhost_crash.dll
  bool stampBit;       // run with --stamp
  int depth;           // for recursion
  bool wholeChain;     // frame pointers all the way: every chain function has its line
};

const ModeCase kModes[] = {
    {"read-av", false, false, 0, true},
    {"dll-av", true, true, 0, true},
    {"nofp-av", false, false, 0, false},
    {"dll-nofp-av", true, false, 0, false},
    {"recursion", false, false, 60, true},
};

class CrashWalk : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CrashWalk, CallStackSignatureAndModulesMatchTheHost) {
  const ModeCase& c = GetParam();
  const std::wstring dir = br_test::MakeTempSubdir(Widen(c.mode));
  const std::wstring outFile = dir + L"probe.txt";
  const std::wstring expectFile = dir + L"expect.txt";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"BR_WALK_PROBE_OUT", outFile.c_str()));
  std::wstring cmd = L"\"" + BinDir() + L"testhost.exe\" " + Widen(c.mode) +
                     L" --flags 3 --reporter \"" + BinDir() + L"walk_probe.exe\" --expect \"" +
                     expectFile + L"\"";
  if (c.stampBit) cmd += L" --stamp";
  if (c.depth) cmd += L" --depth " + std::to_wstring(c.depth);
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  br_test::ProcessResult run = br_test::RunProcess(cmd, 120000);
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 16u) << "the probe releases the host";

  std::string probeText, expectText;
  ASSERT_TRUE(br_test::ReadFileBytes(outFile, &probeText));
  ASSERT_TRUE(br_test::ReadFileBytes(expectFile, &expectText));
  auto probe = ReadSections(probeText);
  auto expect = br_test::ParseKeyValueLines(expectText);
  ASSERT_EQ(probe.count("error"), 0u) << probe["error"];
  const uint32_t exeBase = Hex(expect["exe_base"]);
  const uint32_t dllBase = Hex(expect["dll_base"]);

  // The chain functions, innermost first, with their entries.
  struct Fn {
    std::string name;
    uint32_t entry;
  };
  std::vector<Fn> chain;
  const int frames = std::atoi(expect["frames"].c_str());
  for (int i = 0; i < frames; ++i) {
    const std::string key = "frame" + std::to_string(i);
    chain.push_back({expect[key + "_name"], Hex(expect[key])});
  }
  ASSERT_GE(chain.size(), 2u);
  // The chain function an address falls into: the closest entry at or below it.
  auto functionOf = [&chain](uint32_t address) {
    int best = -1;
    for (size_t i = 0; i < chain.size(); ++i) {
      if (chain[i].entry <= address && address - chain[i].entry < 0x200 &&
          (best < 0 || chain[i].entry > chain[best].entry)) {
        best = static_cast<int>(i);
      }
    }
    return best;
  };

  const std::vector<std::string> lines = Lines(probe["callstack"]);
  ASSERT_FALSE(lines.empty());
  std::vector<FrameLine> parsed;
  for (const std::string& line : lines) {
    FrameLine f;
    ASSERT_TRUE(ParseFrameLine(line, &f)) << line;
    parsed.push_back(f);
  }

  // The first line is the crash address, inside the innermost chain function.
  const std::map<std::string, std::string> regs = br_test::ParseKeyValueLines(probe["report"]);
  const FrameLine& top = parsed[0];
  ASSERT_TRUE(top.known);
  EXPECT_EQ(top.base, c.inDll ? dllBase : exeBase);
  EXPECT_EQ(top.module, c.inDll ? "testhost_crash.dll" : "testhost.exe");
  EXPECT_EQ(functionOf(top.base + top.offset), 0) << lines[0];
  EXPECT_EQ(probe["crash_module"], top.module);

  // Every line that falls into the chain names the chain function's module and comes
  // in chain order; the walk reaches the outermost function, RunCrash.
  int lastIndex = 0;
  bool reachedOutermost = false;
  size_t recursionFrames = 0;
  bool searchedSeen = false;
  std::set<std::string> functionsSeen;
  for (size_t i = 0; i < parsed.size(); ++i) {
    const FrameLine& f = parsed[i];
    if (searchedSeen) {
      EXPECT_TRUE(f.searched) << "searching, once begun, goes on: " << lines[i];
    }
    searchedSeen = searchedSeen || f.searched;
    if (!f.known) continue;
    const int index = functionOf(f.base + f.offset);
    if (index < 0) continue;
    const uint32_t entry = chain[index].entry;
    const bool dllFunction = entry >= dllBase && (dllBase > exeBase || entry < exeBase);
    EXPECT_EQ(f.module, dllFunction ? "testhost_crash.dll" : "testhost.exe") << lines[i];
    EXPECT_EQ(f.base, dllFunction ? dllBase : exeBase) << lines[i];
    functionsSeen.insert(chain[index].name);
    if (chain[index].name == "Recurse") ++recursionFrames;
    // functionOf gives the first position of a function, so the recursion's
    // repeated frames share one rank.
    EXPECT_GE(index, lastIndex) << "out of chain order: " << lines[i];
    lastIndex = index;
    if (chain[index].name == "RunCrash") reachedOutermost = true;
  }
  EXPECT_TRUE(reachedOutermost) << probe["callstack"];
  if (c.wholeChain) {
    for (const Fn& fn : chain) {
      EXPECT_EQ(functionsSeen.count(fn.name), 1u) << fn.name << " has no line:\n" << probe["callstack"];
    }
  }
  if (c.depth) {
    EXPECT_GE(recursionFrames, static_cast<size_t>(c.depth)) << probe["callstack"];
  }

  // Crash module offset: exception address minus the module base.
  const std::string report = probe["report"];
  const size_t addressAt = report.find("\r\nAddress: ");
  ASSERT_NE(addressAt, std::string::npos);
  const uint32_t exceptionAddress = Hex(report.substr(addressAt + 11, 8));
  EXPECT_EQ(probe["crash_offset"], std::to_string(exceptionAddress - top.base));

  // The signature, recomputed from the rule over the printed call stack.
  const size_t eipAt = report.find("EIP=");
  ASSERT_NE(eipAt, std::string::npos);
  const uint32_t eip = Hex(report.substr(eipAt + 4, 8));
  EXPECT_EQ(eip, top.base + top.offset);
  char head[96];
  std::snprintf(head, sizeof(head), "appver=%u&eip=%x&code=%x&", 1u * 1000000 + 2 * 10000 + 3,
                eip & 0xFFFF, 0xC0000005u);
  std::string signature = head;
  int elements = 0;
  for (const FrameLine& f : parsed) {
    if (!f.known || elements == 12) continue;
    char element[300];
    std::snprintf(element, sizeof(element), "%s::%08x;", f.module.c_str(), f.offset);
    signature += element;
    ++elements;
  }
  for (char& ch : signature) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const br::Md5Digest digest = br::ComputeMd5(signature.data(), signature.size());
  char hash[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hash + 2 * i, 3, "%02X", digest[i]);
  EXPECT_EQ(probe["hash"], hash) << signature;
  const std::string ending = std::string("-\r\n\r\nCrash Signature: ") + hash;
  ASSERT_GT(report.size(), ending.size());
  EXPECT_EQ(report.substr(report.size() - ending.size()), ending);

  // The CrashInfo token: the digest and the time with bit 0 from the record's flag.
  const std::string token = probe["crash_info"];
  const std::string raw = UrlDecodeBase64(token.data(), token.size());
  ASSERT_EQ(raw.size(), 24u);
  EXPECT_EQ(std::memcmp(raw.data(), digest.data(), 16), 0);
  const uint32_t stamped = Hex(raw.substr(16, 8));
  EXPECT_EQ(stamped & 1u, c.stampBit ? 1u : 0u);
  EXPECT_GE(stamped | 1u, before & ~1u);
  EXPECT_LE(stamped & ~1u, after);

  // The module table lists the host and its DLL with their versions, link stamps and sizes.
  const std::string modules = probe["modules"];
  const std::wstring bin = BinDir();
  for (const wchar_t* file : {L"testhost.exe", L"testhost_crash.dll"}) {
    uint32_t stamp = 0;
    uint64_t size = 0;
    ASSERT_TRUE(FileLinkStamp(bin + file, &stamp, &size));
    char base[16];
    std::snprintf(base, sizeof(base), "[%08X,", std::wstring(file) == L"testhost.exe" ? exeBase : dllBase);
    const std::string path = br_test::Narrow(bin + file);
    const size_t at = modules.find(std::string(base));
    ASSERT_NE(at, std::string::npos) << modules;
    const std::string line = modules.substr(at, modules.find("\r\n", at) - at);
    // The sample host's version resources: 1.2.0.3 for the exe, 1.2.0.4 for the DLL.
    const std::string version = std::wstring(file) == L"testhost.exe" ? "1.2.0.3" : "1.2.0.4";
    EXPECT_NE(line.find("] " + path + " [" + version + "," + Stamp(stamp) + "] [" +
                        std::to_string(size) + "]"),
              std::string::npos)
        << line;
  }
  // A system module with a version resource: "a.b.c.d,stamp".
  const size_t kernel = modules.find("kernel32.dll [");
  ASSERT_NE(kernel, std::string::npos) << modules;
  unsigned v[4];
  EXPECT_EQ(std::sscanf(modules.c_str() + kernel, "kernel32.dll [%u.%u.%u.%u,", &v[0], &v[1], &v[2], &v[3]), 4);
  EXPECT_NE(report.find("\r\nModules:\r\n" + modules + "----------------------------------------\r\n"),
            std::string::npos);
  EXPECT_EQ(probe["txt_written"], "1");
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashWalk, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           std::string name = info.param.mode;
                           for (char& ch : name) if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
