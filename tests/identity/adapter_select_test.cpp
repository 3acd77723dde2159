/*
 * Checks how one network adapter is chosen from a list. The two Analysis functions turn the
 * Windows adapter lists into AdapterEntry records in a CAdapterCollector, FilterAdapters drops
 * unsuitable entries and SelectAdapter then cuts the list down to one, so the filter has to run
 * first. The tests use hand-made entries and Windows structures, so the results do not depend on
 * the machine's own adapters. Addresses are compared as 16-digit hex text.
 */
#include "identity/adapter_select.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using br::AdapterEntry;
using br::CAdapterCollector;

struct Adapter {
  // An address shorter than eight bytes is filled up with zeros, so an empty vector stands for the
  // all-zero address.
  std::vector<uint8_t> address;
  std::string description;
};

CAdapterCollector Collect(const std::vector<Adapter>& adapters) {
  CAdapterCollector c;
  for (const Adapter& a : adapters) {
    c.entries.push_back(br::MakeAdapterEntry(a.address.data(), a.address.size(),
                                             a.description));
  }
  return c;
}

std::vector<std::string> Addresses(const CAdapterCollector& c) {
  std::vector<std::string> out;
  for (const AdapterEntry& e : c.entries) out.push_back(br::FormatAdapterAddress(e.address));
  return out;
}

// Only the first byte differs, which gives the order kLow, kMid, kHigh. F0 comes last only if
// bytes compare as unsigned; as a signed value it would be the lowest.
const std::vector<uint8_t> kLow = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::vector<uint8_t> kMid = {0x10, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::vector<uint8_t> kHigh = {0xF0, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::string kLowText = "0011223344550000";
const std::string kMidText = "1011223344550000";
const std::string kHighText = "F011223344550000";

// Where only some entries are dropped, they have lower addresses than kHigh, so a missed rule
// would change the winner. In the 3g case, Card3g lacks the blanks and is not taken for wireless,
// so kMid beats kHigh. The RAS letters are found at offsets 1 and 4, whereas DEST counts only at
// offset 0.
TEST(AdapterSelect, FilterAndSelectPickTheExpectedAdapter) {
  struct Case {
    const char* what;
    std::vector<Adapter> adapters;
    std::vector<std::string> expected;
  } cases[] = {
      {"single loopback adapter is kept as is", {{kLow, "Software Loopback Interface"}},
       {kLowText}},
      {"single all-zero adapter is kept as is", {{{}, "whatever"}}, {"0000000000000000"}},
      {"two equal entries: the first wins",
       {{kMid, "Realtek PCIe GbE (first)"}, {kMid, "Realtek PCIe GbE (second)"}},
       {kMidText}},
      {"wired beats wireless even with a higher address",
       {{kLow, "Intel Wireless-AC 9560"}, {kHigh, "Intel Ethernet I219"}}, {kHighText}},
      {"only wireless: the lowest address",
       {{kHigh, "Broadcom WiFi"}, {kLow, "USB Wi-Fi Dongle"}, {kMid, "Bluetooth PAN"}},
       {kLowText}},
      {"upper-case words are matched after lower-casing",
       {{kLow, "GENERIC USB ETHERNET"}, {kHigh, "Onboard NIC"}}, {kHighText}},
      {"\" 3g \" needs its blanks",
       {{kLow, "Huawei 3G modem"}, {kMid, "Card3g"}, {kHigh, "Onboard NIC"}}, {kMidText}},
      {"code-page 936 wireless word",
       {{kLow, "\xCE\xDE\xCF\xDF\xCD\xF8\xBF\xA8"}, {kHigh, "NIC"}}, {kHighText}},
      {"code-page 936 bluetooth word",
       {{kLow, "\xC0\xB6\xD1\xC0\xC9\xE8\xB1\xB8"}, {kHigh, "NIC"}}, {kHighText}},
      {"virtual, dial-up and loopback descriptions are dropped",
       {{kLow, "VMware Virtual Ethernet Adapter"}, {{0x01}, "WAN (PPP/SLIP) Interface"},
        {{0x02}, "MS TCP Loopback interface"}, {kHigh, "Onboard NIC"}},
       {kHighText}},
      {"DEST and 00 53 45 prefixes are dropped",
       {{{'D', 'E', 'S', 'T', 0, 0}, "a"}, {{0x00, 0x53, 0x45, 0x00, 0x00, 0x00}, "b"},
        {kHigh, "c"}},
       {kHighText}},
      {"a prefix must be at the start to count",
       {{{0x00, 'D', 'E', 'S', 'T', 0}, "a"}, {kHigh, "c"}}, {"0044455354000000"}},
      {"all-zero and RAS addresses are dropped",
       {{{0, 0, 0, 0, 0, 0}, "a"}, {{0x20, 'R', 'A', 'S', 0x01, 0x02}, "b"},
        {{0x01, 0x02, 0x03, 0x04, 'R', 'A', 'S', 0x00}, "c"}, {kHigh, "d"}},
       {kHighText}},
      {"when every entry would be dropped, the list stays and selection runs over all",
       {{kHigh, "VMware Network Adapter VMnet8"}, {kLow, "VMware Network Adapter VMnet1"}},
       {kLowText}},
  };
  for (const Case& c : cases) {
    CAdapterCollector collector = Collect(c.adapters);
    // Leaves the list alone when every entry would fail, so SelectAdapter still has candidates.
    br::FilterAdapters(&collector);
    br::SelectAdapter(&collector);
    // Addresses cannot tell equal entries apart; the next test checks by description which one is
    // kept.
    EXPECT_EQ(c.expected, Addresses(collector)) << c.what;
  }
}

TEST(AdapterSelect, EqualAddressesKeepTheEarlierEntry) {
  CAdapterCollector collector = Collect({{kMid, "first"}, {kLow, "second"}, {kLow, "third"}});
  br::SelectAdapter(&collector);
  ASSERT_EQ(1u, collector.entries.size());
  EXPECT_STREQ("second", collector.entries[0].description);
}

TEST(AdapterSelect, FilterKeepsOrderOfRetainedEntries) {
  CAdapterCollector collector =
      Collect({{kHigh, "one"}, {kLow, "VMware"}, {kMid, "two"}, {kLow, "three"}});
  br::FilterAdapters(&collector);
  // Only the VMware entry goes; the rest stay in list order, not address order, as selection has
  // not run.
  EXPECT_EQ((std::vector<std::string>{kHighText, kMidText, kLowText}), Addresses(collector));
}

TEST(AdapterSelect, EntryFieldsAreCutAndTerminated) {
  const uint8_t longAddress[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  AdapterEntry e = br::MakeAdapterEntry(longAddress, sizeof(longAddress),
                                        std::string(500, 'd'), 6, 1, std::string(500, 'n'));
  // Ten bytes go in and eight are kept. The texts stop at 131 and 259 characters, which leaves one
  // place for the terminator in sizes of 132 and 260, those of the IP_ADAPTER_INFO arrays.
  EXPECT_EQ("0102030405060708", br::FormatAdapterAddress(e.address));
  EXPECT_EQ(131u, strlen(e.description));
  EXPECT_EQ(259u, strlen(e.name));
}

TEST(AdapterSelect, AnalysisAdaptersInfoGivesOneEntryPerAddressString) {
  EXPECT_FALSE(br::AnalysisAdaptersInfo(nullptr, nullptr));

  IP_ADAPTER_INFO first = {}, second = {};
  IP_ADDR_STRING secondIp = {};
  first.Next = &second;
  strcpy(first.AdapterName, "{first}");
  strcpy(first.Description, "Intel Ethernet");
  first.AddressLength = 6;
  memcpy(first.Address, kMid.data(), 6);
  first.Type = MIB_IF_TYPE_ETHERNET;
  // Chains a second address string to the first adapter, which then yields two entries.
  first.IpAddressList.Next = &secondIp;
  strcpy(first.IpAddressList.IpAddress.String, "10.0.0.1");
  strcpy(secondIp.IpAddress.String, "10.0.0.2");
  // No terminator inside the fixed arrays and a length beyond the address array.
  memset(second.AdapterName, 'n', sizeof(second.AdapterName));
  memset(second.Description, 'd', sizeof(second.Description));
  // The Address array has 8 bytes, so the copy must stop there whatever the length says; the
  // result is AB eight times.
  second.AddressLength = 200;
  memset(second.Address, 0xAB, sizeof(second.Address));
  second.Type = 71;

  CAdapterCollector c;
  ASSERT_TRUE(br::AnalysisAdaptersInfo(&first, &c));
  // Two for the first adapter and one for the second, whose built-in address string is blank but
  // still counts.
  ASSERT_EQ(3u, c.entries.size());
  EXPECT_STREQ("{first}", c.entries[0].name);
  EXPECT_STREQ("Intel Ethernet", c.entries[1].description);
  EXPECT_EQ(static_cast<uint32_t>(MIB_IF_TYPE_ETHERNET), c.entries[1].kind);
  EXPECT_EQ(kMidText, br::FormatAdapterAddress(c.entries[0].address));
  EXPECT_EQ(0u, c.entries[0].source);
  // The record holds the bytes of the address string its entry came from, here the second one.
  EXPECT_EQ(0, memcmp(c.entries[1].addressRecord, &secondIp, sizeof(secondIp)));
  EXPECT_EQ(71u, c.entries[2].kind);
  EXPECT_EQ("ABABABABABABABAB", br::FormatAdapterAddress(c.entries[2].address));
  EXPECT_EQ(131u, strlen(c.entries[2].description));
  EXPECT_EQ(259u, strlen(c.entries[2].name));
}

TEST(AdapterSelect, AnalysisAdaptersAddressesConvertsAndSkipsAdaptersWithoutUnicast) {
  EXPECT_FALSE(br::AnalysisAdaptersAddresses(nullptr, nullptr));

  sockaddr_in ip4 = {};
  ip4.sin_family = AF_INET;
  ip4.sin_addr.s_addr = htonl(0x0A000001);
  IP_ADAPTER_UNICAST_ADDRESS unicast = {};
  unicast.Address.lpSockaddr = reinterpret_cast<sockaddr*>(&ip4);
  unicast.Address.iSockaddrLength = sizeof(ip4);

  IP_ADAPTER_ADDRESSES noUnicast = {}, wireless = {};
  char nameA[] = "{a}", nameB[] = "{b}";
  wchar_t descA[] = L"Tunnel";
  wchar_t descB[] = L"无线网卡";  // "wireless network card"
  // The adapter without addresses comes first, so skipping it must not end the walk.
  noUnicast.Next = &wireless;
  noUnicast.AdapterName = nameA;
  noUnicast.Description = descA;
  wireless.AdapterName = nameB;
  wireless.Description = descB;
  wireless.FirstUnicastAddress = &unicast;
  wireless.PhysicalAddressLength = 6;
  memcpy(wireless.PhysicalAddress, kLow.data(), 6);
  wireless.IfType = IF_TYPE_IEEE80211;

  CAdapterCollector c;
  ASSERT_TRUE(br::AnalysisAdaptersAddresses(&noUnicast, &c));
  ASSERT_EQ(1u, c.entries.size());
  const AdapterEntry& e = c.entries[0];
  EXPECT_STREQ("{b}", e.name);
  // The wide text arrives as code page 936 bytes, the same ones that the wireless case of the
  // selection test uses, so the word is recognised there.
  EXPECT_STREQ("\xCE\xDE\xCF\xDF\xCD\xF8\xBF\xA8", e.description);
  EXPECT_EQ(static_cast<uint32_t>(IF_TYPE_IEEE80211), e.kind);
  // Tells the origin apart: 1 here, 0 for entries from AnalysisAdaptersInfo.
  EXPECT_EQ(1u, e.source);
  EXPECT_EQ(kLowText, br::FormatAdapterAddress(e.address));
  EXPECT_EQ(0, memcmp(e.addressRecord, &ip4, sizeof(ip4)));

  CAdapterCollector none;
  // Cuts the second adapter off; a list that yields no entry is reported as false.
  noUnicast.Next = nullptr;
  EXPECT_FALSE(br::AnalysisAdaptersAddresses(&noUnicast, &none));
  EXPECT_TRUE(none.entries.empty());
}

TEST(AdapterSelect, Cp936TextIsCutOnACharacterBoundary) {
  // 65 Chinese characters are 130 bytes; one more ASCII letter fits exactly, a 66th
  // double-byte character would not.
  std::wstring text(65, L'无');
  // The limit counts bytes without a terminator: 65 * 2 + 1 = 131 passes whole.
  EXPECT_EQ(131u, br::WideToCp936((text + L"a").c_str(), 131).size());
  // 66 * 2 = 132 is one byte over, so the last character is dropped entirely instead of leaving
  // its first byte behind.
  std::string cut = br::WideToCp936((text + L"无").c_str(), 131);
  EXPECT_EQ(130u, cut.size());
  EXPECT_EQ("", br::WideToCp936(nullptr, 131));
}

}  // namespace
