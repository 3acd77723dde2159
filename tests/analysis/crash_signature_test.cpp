// The crash signature, hash and CrashInfo token against values computed with an
// independent MD5 (Python's hashlib), and the file hash over files of chosen sizes.
#include "analysis/crash_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "encoding/payload_codec.h"
#include "support/test_util.h"

namespace {

// Mixed-case names on purpose: the expected texts below hold them in lower case, so the signature
// has to fold them.
const char kElements[] = "ExampleMod.dll::000b1c3d;Nuvo.exe::00001a2b;";

TEST(CrashSignature, TextFollowsTheRule) {
  EXPECT_EQ(br::BuildCrashSignature(2031234, 0x6A2B1C3D, 0xC0000005, kElements),
            "appver=2031234&eip=1c3d&code=c0000005&examplemod.dll::000b1c3d;nuvo.exe::00001a2b;");
  // Only the low 16 bits of the address enter, without leading zeros: 0x00400010 gives "10". With
  // no elements the text ends at the "&" after the code.
  EXPECT_EQ(br::BuildCrashSignature(1020003, 0x00400010, 0xE06D7363, ""),
            "appver=1020003&eip=10&code=e06d7363&");
  // The version number wraps in 32 bits before it is written.
  EXPECT_EQ(br::BuildCrashSignature(static_cast<uint32_t>(65535u * 1000000u), 0, 5, ""),
            "appver=" + std::to_string(static_cast<uint32_t>(65535u * 1000000u)) + "&eip=0&code=5&");
}

TEST(CrashSignature, SameCrashElsewhereInMemoryGivesTheSameHash) {
  // The two addresses differ by 0x10100000, a multiple of 0x10000, so both keep the low half 1c3d.
  const std::string a = br::BuildCrashSignature(2031234, 0x6A2B1C3D, 0xC0000005, kElements);
  // Loaded 64 KB multiples away, names in other letter case: the same signature.
  const std::string b = br::BuildCrashSignature(2031234, 0x7A3B1C3D, 0xC0000005,
                                                "EXAMPLEMOD.DLL::000b1c3d;nuvo.EXE::00001a2b;");
  EXPECT_EQ(a, b);
  // One byte further within the same 64 KB is a different crash: 1c3e against 1c3d.
  EXPECT_NE(a, br::BuildCrashSignature(2031234, 0x6A2B1C3E, 0xC0000005, kElements));
  // A fixed digest pins the exact signature bytes; any change to the format, even of letter case,
  // breaks this line.
  EXPECT_EQ(br::DigestToHex(br::CrashDigest(a)), L"B04F927BB430A8AE46A72F76D9C675EF");
}

TEST(CrashInfoToken, DigestThenTimeWithTheFlagBit) {
  const br::Md5Digest digest = br::CrashDigest("appver=1&eip=0&code=0&");
  struct Case {
    uint32_t time;
    bool stampBit;
    const char* timeText;
  };
  // The flag replaces bit 0 of the time instead of being or-ed in: 0x5F000001 without it becomes
  // 5F000000. Short values are padded to eight digits.
  const Case cases[] = {
      {0x5F000000, false, "5F000000"}, {0x5F000000, true, "5F000001"},
      {0x5F000001, false, "5F000000"}, {0x5F000001, true, "5F000001"},
      {0x0000ABCD, false, "0000ABCC"},
  };
  for (const Case& c : cases) {
    const std::string token = br::MakeCrashInfoToken(digest, c.time, c.stampBit);
    const std::string bytes = UrlDecodeBase64(token.data(), token.size());
    // 16 raw digest bytes plus 8 hex characters. Stops here on a mismatch, since substr(16) throws
    // on a shorter string.
    ASSERT_EQ(bytes.size(), 24u) << token;
    EXPECT_EQ(bytes.substr(0, 16), std::string(reinterpret_cast<const char*>(digest.data()), 16));
    EXPECT_EQ(bytes.substr(16), c.timeText);
    EXPECT_EQ(token.find('='), std::string::npos);  // 24 bytes need no padding
  }
}

TEST(GetModuleHashStr, FilesOfEverySizeAndMissingOnes) {
  const std::wstring dir = br_test::MakeTempSubdir(L"hash");
  std::string pattern;
  // The pattern repeats every 251 bytes, which does not divide 4096, so each block differs and a
  // skipped or repeated one changes the hash. 10000 bytes make two full blocks and 1808 more.
  for (int i = 0; i < 10000; ++i) pattern += static_cast<char>(i * 7 % 251);
  struct Case {
    std::string bytes;
    const wchar_t* md5;
  };
  const Case cases[] = {
      {"", L"D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", L"900150983CD24FB0D6963F7D28E17F72"},
      {pattern, L"018B2477DACDE0F3980E695A1D86F43F"},  // crosses the 4096-byte blocks
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::wstring path = dir + L"f" + std::to_wstring(i++);
    ASSERT_TRUE(br_test::WriteFileBytes(path, c.bytes));
    EXPECT_EQ(br::GetModuleHashStr(path), c.md5);
  }
  // An unreadable file hashes like an empty one, so callers cannot tell the two apart by the
  // result.
  EXPECT_EQ(br::GetModuleHashStr(dir + L"missing"), L"D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(br::GetModuleHashStr(L""), L"D41D8CD98F00B204E9800998ECF8427E");
}

}  // namespace
