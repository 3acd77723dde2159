// The network adapter addresses the machine identifier is built from, and the fixed
// preferences that pick one of them. Everything here is pure over plain data (the
// adapter lists the IP Helper functions return, or lists built by hand in tests);
// the calls that gather the lists are in mac_address.h.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace br {

// One collected adapter address.
struct AdapterEntry {
  uint32_t kind = 0;          // adapter type, interface type, or 0 for NetBIOS
  uint8_t address[8] = {};    // hardware address, zero-filled behind its length
  char name[260] = {};        // narrow, always terminated
  char description[132] = {}; // narrow, always terminated (at most 131 bytes of text)
  uint32_t source = 0;        // 0: GetAdaptersInfo or NetBIOS, 1: GetAdaptersAddresses
  uint8_t addressRecord[56] = {};  // raw copy of the IP address record; informational
};

// The list being collected plus what failed on the way.
class CAdapterCollector {
 public:
  enum : uint32_t {
    kFlagAdapterQueriesFailed = 2,  // GetAdaptersInfo and GetAdaptersAddresses both
    kFlagNetBiosFailed = 4,
  };

  std::vector<AdapterEntry> entries;
  uint32_t flags = 0;

  void Clear() {
    entries.clear();
    flags = 0;
  }
};

// Builders for hand-made entries; texts are cut to the field sizes.
AdapterEntry MakeAdapterEntry(const uint8_t* address, size_t addressLength,
                              const std::string& description, uint32_t kind = 0,
                              uint32_t source = 0, const std::string& name = "");

// Appends one entry per IP address string of every adapter of `list`. False (with a
// log line) for a null list; otherwise true when the list held an adapter.
bool AnalysisAdaptersInfo(const IP_ADAPTER_INFO* list, CAdapterCollector* collector);

// Appends one entry per unicast address of every adapter of `list`, its wide
// description converted to code page 936 and cut to 131 bytes. False (with a log
// line) for a null list; otherwise true when any adapter had a unicast address.
bool AnalysisAdaptersAddresses(const IP_ADAPTER_ADDRESSES* list,
                               CAdapterCollector* collector);

// With two or more entries: drops virtual, dial-up, loopback and all-zero addresses;
// when that would drop every entry, the list stays as it was.
void FilterAdapters(CAdapterCollector* collector);

// With two or more entries: keeps only the one with the lowest address, preferring
// entries that are not wireless, USB, Bluetooth or mobile adapters. The earlier of
// two equal addresses wins.
void SelectAdapter(CAdapterCollector* collector);

// The 8 address bytes as 16 upper-case hexadecimal digits.
std::string FormatAdapterAddress(const uint8_t address[8]);

// Code page 936 text cut to at most maxBytes bytes without splitting a double-byte
// character. Exposed for tests.
std::string WideToCp936(const wchar_t* text, size_t maxBytes);

}  // namespace br
