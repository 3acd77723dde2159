/*
 * Pins down how the machine identifier is built, first from fixed inputs and then on the real
 * system. The early tests give exact numbers for the hash, the digest and the log layout, and feed
 * crafted bytes to the rules that extract the disk and processor texts. The later ones read the
 * machine itself, where a source may have nothing to give, so they compare return values, outputs
 * and log with one another instead of with fixed texts. Log records are found by counting the
 * messages before a call and reading what was added after it.
 */
#include "identity/mid_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>

#include "identity/cpu_trademark.h"
#include "identity/elf_hash.h"
#include "identity/harddisk_id.h"
#include "identity/mac_address.h"
#include "support/own_log.h"
#include "encoding/text_convert.h"
#include "support/test_util.h"

namespace {

// The identifier for three empty texts. The log layout test also spells this number out inside an
// expected string, so the two must change together.
constexpr uint32_t kEmptyInputMid = 48359726;

uint32_t ElfHashOf(const std::string& s) {
  return br::ElfHash(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(ElfHash, KnownValuesAndRange) {
  EXPECT_EQ(0u, ElfHashOf(""));
  EXPECT_EQ(0x077905A6u, ElfHashOf("printf"));  // the classic symbol-table value
  // In the ELF hash, 0xFF bytes bring the value back to 0xFF at the seventh and again at the
  // thirteenth byte, so sixteen of them give the same result as four: 0x10FFEF, which is 1114095.
  EXPECT_EQ(1114095u, ElfHashOf(std::string(16, '\xFF')));
  // The fold keeps every value below 2^28, whatever the bytes.
  uint32_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    uint8_t bytes[16];
    for (uint8_t& b : bytes) {
      // The fixed start value makes a failing input come up again on the next run. The byte is
      // taken from bits 16 to 23 because the low bits of such a generator repeat after short
      // periods.
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    ASSERT_LT(br::ElfHash(bytes, sizeof(bytes)), 0x10000000u);
  }
}

TEST(ComputeMid, HashesTheThreeTextsWithoutSeparators) {
  br::Md5Digest digest;
  // Three empty texts join to an empty message, so the digest is the well-known MD5 of no bytes.
  EXPECT_EQ(kEmptyInputMid, br::ComputeMid(br::MidInputs(), &digest));
  EXPECT_EQ(L"D41D8CD98F00B204E9800998ECF8427E", BytesToHex(digest.data()));

  br::MidInputs real;
  real.harddiskId = "ST1000DM003-1CH162";
  real.cpuTrademark = "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz";
  real.mac = "0011223344550000";
  real.macDescription = "not hashed";
  EXPECT_EQ(206765038u, br::ComputeMid(real, &digest));  // from Python's hashlib
  EXPECT_EQ(L"BAEF77E45F4CC26CE5101A75149060DE", BytesToHex(digest.data()));

  // Moves characters across the field borders while the joined text stays the same: "Intel(R)"
  // goes to the end of the disk text and "0011" to the end of the processor text. The equal result
  // shows the order disk, processor, address.
  br::MidInputs shifted;
  shifted.harddiskId = "ST1000DM003-1CH162Intel(R)";
  shifted.cpuTrademark = " Core(TM) i7-4770 CPU @ 3.40GHz0011";
  shifted.mac = "223344550000";
  EXPECT_EQ(206765038u, br::ComputeMid(shifted, &digest));
}

TEST(ComputeMid, LogTextLayout) {
  br::MidInputs in;
  in.harddiskId = "WDC WD10";
  // The leading blank must survive, which is why the expected text has two spaces after
  // "CPUTrademark:".
  in.cpuTrademark = " Intel(R) Xeon(R)";
  in.mac = "0011223344550000";
  in.macDescription = "Intel Ethernet";
  br::Md5Digest digest;
  uint32_t mid = br::ComputeMid(in, &digest);
  EXPECT_EQ("CMIDGenerator::Generate\r\nMAC: 0011223344550000 (Intel Ethernet)\r\n"
            "HarddiskID: WDC WD10\r\nCPUTrademark:  Intel(R) Xeon(R)\r\n\r\nGUID: " +
                br_test::Narrow(BytesToHex(digest.data())) + "\r\nMID: " +
                std::to_string(mid),
            br::BuildMidLogText(in, digest, mid));
  // Empty inputs keep their labels and the parentheses, and the text ends right after the number.
  // This call overwrites digest, so the comparison above has to come first.
  br::ComputeMid(br::MidInputs(), &digest);
  EXPECT_EQ("CMIDGenerator::Generate\r\nMAC:  ()\r\nHarddiskID: \r\nCPUTrademark: \r\n\r\n"
            "GUID: D41D8CD98F00B204E9800998ECF8427E\r\nMID: 48359726",
            br::BuildMidLogText(br::MidInputs(), digest, kEmptyInputMid));
}

// A STORAGE_DEVICE_DESCRIPTOR-shaped buffer with the product id offset at byte 16.
std::string Descriptor(uint32_t productOffset, const std::string& tail, size_t size = 64) {
  std::string buffer(size, '\0');
  memcpy(&buffer[16], &productOffset, 4);
  // An offset outside the buffer is stored but gets no text, since replace would throw for a
  // position past the end.
  if (productOffset < size) buffer.replace(productOffset, tail.size(), tail);
  // A tail that runs over the end makes replace grow the buffer; this cuts it back to the
  // requested size.
  buffer.resize(size);
  return buffer;
}

TEST(HarddiskId, ProductIdRuleOverCraftedDescriptors) {
  // The returned count, not the buffer size, limits what may be read. With offset 40 and 44 bytes
  // returned, "ABCDEFGH" yields "ABCD". The offset field fills bytes 16 to 19, so 19 returned
  // bytes are one too few to read it.
  struct Case {
    const char* what;
    std::string buffer;
    size_t returned;
    std::string expected;
  } cases[] = {
      {"letter first", Descriptor(40, std::string("ST1000DM003   \0", 15)), 64,
       "ST1000DM003   "},
      {"digit first", Descriptor(40, std::string("2TB DISK\0", 9)), 64, "2TB DISK"},
      {"blank first", Descriptor(40, std::string(" ST1000\0", 8)), 64, ""},
      {"punctuation first", Descriptor(40, std::string("-ST1000\0", 8)), 64, ""},
      {"non-ASCII first", Descriptor(40, std::string("\xC9ST\0", 4)), 64, ""},
      {"empty text", Descriptor(40, std::string("\0", 1)), 64, ""},
      {"offset 0 means no product id", Descriptor(0, ""), 64, ""},
      {"offset at the end of the data", Descriptor(40, "ABC"), 40, ""},
      {"offset beyond the returned data", Descriptor(48, std::string("ABC\0", 4)), 44, ""},
      {"offset far outside", Descriptor(0xFFFFFFF0u, ""), 64, ""},
      {"too short to hold the offset", Descriptor(40, "ABC"), 19, ""},
      {"text cut at the end of the returned data", Descriptor(40, "ABCDEFGH"), 44, "ABCD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected,
              br::ProductIdFromDescriptor(
                  reinterpret_cast<const unsigned char*>(c.buffer.data()), c.returned))
        << c.what;
  }
  EXPECT_EQ("", br::ProductIdFromDescriptor(nullptr, 64));
}

TEST(CpuTrademark, BrandBytesRule) {
  // The brand text of the CPUID instruction comes as three blocks of 16 bytes.
  unsigned char bytes[48] = {};
  EXPECT_EQ("", br::TrademarkFromBrandBytes(bytes));
  memcpy(bytes + 1, "Intel", 5);  // text behind a 0 first byte does not count
  EXPECT_EQ("", br::TrademarkFromBrandBytes(bytes));
  // The 41 bytes are 40 characters and the terminator. The seven leading blanks are part of the
  // expected result.
  memcpy(bytes, "       Intel(R) Pentium(R) 4 CPU 3.00GHz", 41);
  EXPECT_EQ("       Intel(R) Pentium(R) 4 CPU 3.00GHz", br::TrademarkFromBrandBytes(bytes));
  memset(bytes, 'x', sizeof(bytes));  // no terminator in the 48 bytes
  EXPECT_EQ(std::string(48, 'x'), br::TrademarkFromBrandBytes(bytes));
}

// The gathering on the real API. Wine passes CPUID through to the processor and lists
// the Linux machine's adapters; it usually has no physical drive behind
// \\.\PhysicalDrive0, in which case the value is empty.
TEST(MidGathering, EachSourceGivesATextOrNothing) {
  std::string disk;
  bool haveDisk = br::GetHarddiskID(&disk);
  // The return value and the text must agree: success with an empty text would be as wrong as
  // failure with a filled one.
  EXPECT_EQ(haveDisk, !disk.empty());
  if (!haveDisk) std::printf("note: no product id for \\\\.\\PhysicalDrive0 here (empty)\n");

  std::string cpu;
  bool haveCpu = br::GetCPUTrademark(&cpu);
  EXPECT_EQ(haveCpu, !cpu.empty());
  if (haveCpu) {
    EXPECT_LE(cpu.size(), 48u);
  }

  std::string mac, description;
  bool haveMac = br::GetMAC(&mac, &description);
  if (haveMac) {
    // Sixteen hex digits stand for eight bytes, two more than an Ethernet address has.
    ASSERT_EQ(16u, mac.size());
    EXPECT_EQ(std::string::npos, mac.find_first_not_of("0123456789ABCDEF"));
  } else {
    EXPECT_TRUE(mac.empty());
    EXPECT_TRUE(description.empty());
    std::printf("note: no adapter address here (empty)\n");
  }
  std::printf("disk=[%s] cpu=[%s] mac=[%s] (%s)\n", disk.c_str(), cpu.c_str(), mac.c_str(),
              description.c_str());
}

TEST(MidGathering, NetBiosFallbackAnswersWithoutHanging) {
  br::CAdapterCollector collector;
  bool ok = br::GetMACByNetBIOS(&collector);
  if (!ok) {
    // A failed query has to leave its mark in the collector's flags, so that the caller can tell
    // it from a machine without adapters.
    EXPECT_NE(0u, collector.flags & br::CAdapterCollector::kFlagNetBiosFailed);
    GTEST_SKIP() << "Netbios NCBENUM is not available here";
  }
  EXPECT_LE(collector.entries.size(), 1u);
  for (const br::AdapterEntry& e : collector.entries) {
    std::printf("NetBIOS adapter %s\n", br::FormatAdapterAddress(e.address).c_str());
  }
}

TEST(MidGenerator, SameMachineGivesTheSameMidAndTheLogShowsTheInputs) {
  br::MidResult first, second;
  uint32_t mid = br::CMIDGenerator::Instance().Generate(&first);
  EXPECT_EQ(mid, first.mid);
  EXPECT_LT(mid, 0x10000000u);
  EXPECT_EQ(mid, br::CMIDGenerator::Instance().Generate(&second));
  EXPECT_EQ(first.inputs.mac, second.inputs.mac);
  EXPECT_EQ(first.logText, second.logText);
  // From another thread, concurrently with this one.
  auto other = std::async(std::launch::async, [] { return br::CMIDGenerator::Instance().Generate(); });
  // Runs while the other thread may still be inside Generate; get() below waits for that thread's
  // result.
  EXPECT_EQ(mid, br::CMIDGenerator::Instance().Generate());
  EXPECT_EQ(mid, other.get());

  br::Md5Digest digest;
  // Recomputing from the reported inputs ties the identifier to them, and fills the digest that
  // the log comparison below needs.
  EXPECT_EQ(mid, br::ComputeMid(first.inputs, &digest));
  EXPECT_EQ(AnsiToWide(br::BuildMidLogText(first.inputs, digest, mid)), first.logText);
  const std::wstring& log = first.logText;
  EXPECT_EQ(0u, log.find(L"CMIDGenerator::Generate\r\nMAC: " + AnsiToWide(first.inputs.mac)));
  EXPECT_NE(std::wstring::npos,
            log.find(L"\r\nHarddiskID: " + AnsiToWide(first.inputs.harddiskId) + L"\r\n"));
  EXPECT_NE(std::wstring::npos,
            log.find(L"\r\nCPUTrademark: " + AnsiToWide(first.inputs.cpuTrademark) + L"\r\n"));
  EXPECT_NE(std::wstring::npos, log.find(L"\r\nMID: " + std::to_wstring(mid)));
  std::printf("%s\n", br_test::Narrow(log).c_str());
}

TEST(MidGenerator, EachCallWritesOneLogEntryWithItsInputs) {
  size_t before = br_test::OwnLogMessages().size();
  br::MidResult result;
  br::CMIDGenerator::Instance().Generate(&result);
  std::vector<std::wstring> added = br_test::LogMessagesSince(before);
  ASSERT_FALSE(added.empty()) << "no log records in "
                              << br_test::Narrow(br::GetLogWriter().FilePath());
  size_t entries = 0;
  for (const std::wstring& m : added) {
    // A call also logs other messages, such as those of the adapter search, so entries are
    // recognised by their 23-character heading before they are counted.
    if (m.compare(0, 23, L"CMIDGenerator::Generate") == 0) {
      ++entries;
      EXPECT_EQ(result.logText, m);
    }
  }
  EXPECT_EQ(1u, entries);
  // The adapter search announces its first source.
  EXPECT_NE(added.end(), std::find(added.begin(), added.end(), L"M_GetAdaptersInfo begin."));
}

}  // namespace
