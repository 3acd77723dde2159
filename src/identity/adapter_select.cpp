/*
 * Turns the two Windows adapter lists into uniform entries and narrows them to one. The Analysis
 * functions append to the collector without clearing it, so results of several calls add up.
 * FilterAdapters drops virtual and placeholder adapters, and SelectAdapter then leaves the
 * preferred entry with the lowest address. Filtering has to come first, because both steps leave a
 * list of fewer than two entries alone.
 */
#include "identity/adapter_select.h"

#include <algorithm>
#include <cstring>

#include "logging/log.h"

namespace br {
namespace {

// Words that mark wireless, USB, Bluetooth and mobile adapters, whose addresses change
// more often than a wired card's. The two Chinese words are in code page 936, the
// code page the descriptions are converted to.
const char* const kClassificationWords[] = {
    "usb",       "wifi",
    "wi-fi",     "wireless",
    "\xCE\xDE\xCF\xDF" /* wireless */,
    "bluetooth",
    "\xC0\xB6\xD1\xC0" /* bluetooth */,
    "cdma",      "ev-do",
    " 3g ",      "gmcc",
};

// Compared with descriptions already in lower case, so a word added here must be lower case as
// well.
const char* const kExcludedDescriptionWords[] = {"vmware", "ppp/slip", "loopback"};

// `fieldSize` must be at least 1, or the subtraction wraps. A 10-byte text in an 8-byte field
// keeps 7 bytes and the terminator.
void CopyText(char* field, size_t fieldSize, const char* text, size_t textLength) {
  size_t n = std::min(textLength, fieldSize - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

void CopyTerminated(char* field, size_t fieldSize, const char* text) {
  if (!text) {
    field[0] = '\0';
    return;
  }
  // Bounded: the source may be a fixed array of the API without a terminator.
  size_t n = strnlen(text, fieldSize - 1);
  CopyText(field, fieldSize, text, n);
}

// The array reference keeps sizeof at 8. A 6-byte address leaves the last two bytes zero, and a
// longer one is cut to 8, so entries can be compared over their full width.
void CopyAddress(uint8_t (&address)[8], const uint8_t* bytes, size_t length) {
  memset(address, 0, sizeof(address));
  if (bytes) memcpy(address, bytes, std::min<size_t>(length, sizeof(address)));
}

// Changes only bytes from 'A' to 'Z', independent of the locale. Bytes of 0x80 or more pass
// unchanged, which keeps the two code page 936 words findable.
std::string LowerAscii(const char* text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool ContainsAny(const std::string& text, const char* const* words, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (text.find(words[i]) != std::string::npos) return true;
  }
  return false;
}

// Takes an explicit length because a prefix may contain a zero byte; `length` must not exceed the
// 8 bytes of the address.
bool StartsWith(const uint8_t* address, const char* prefix, size_t length) {
  return memcmp(address, prefix, length) == 0;
}

bool IsAllZero(const uint8_t (&address)[8]) {
  for (uint8_t b : address) {
    if (b != 0) return false;
  }
  return true;
}

// Looks for the three letters at offsets 0 to 5, the last place where they still fit into 8 bytes.
bool ContainsRas(const uint8_t (&address)[8]) {
  for (size_t i = 0; i + 3 <= sizeof(address); ++i) {
    if (address[i] == 'R' && address[i + 1] == 'A' && address[i + 2] == 'S') return true;
  }
  return false;
}

bool KeepAdapter(const AdapterEntry& entry) {
  std::string lower = LowerAscii(entry.description);
  if (ContainsAny(lower, kExcludedDescriptionWords,
                  sizeof(kExcludedDescriptionWords) / sizeof(kExcludedDescriptionWords[0]))) {
    return false;
  }
  // Addresses of the dial-up and tunnel drivers, which differ from call to call.
  if (StartsWith(entry.address, "DEST", 4) || StartsWith(entry.address, "\x00\x53\x45", 3)) {
    return false;
  }
  return !IsAllZero(entry.address) && !ContainsRas(entry.address);
}

}  // namespace

AdapterEntry MakeAdapterEntry(const uint8_t* address, size_t addressLength,
                              const std::string& description, uint32_t kind,
                              uint32_t source, const std::string& name) {
  AdapterEntry entry;
  entry.kind = kind;
  entry.source = source;
  CopyAddress(entry.address, address, addressLength);
  CopyText(entry.description, sizeof(entry.description), description.data(),
           description.size());
  CopyText(entry.name, sizeof(entry.name), name.data(), name.size());
  return entry;
}

// Every adapter yields at least one entry, so a non-null list always succeeds. An adapter with
// three address strings gives three entries that differ only in their address record.
bool AnalysisAdaptersInfo(const IP_ADAPTER_INFO* list, CAdapterCollector* collector) {
  if (!list || !collector) {
    Log(BR_LOG_MODULE, L"Invalid parameters in AnalysisAdaptersInfo.");
    return false;
  }
  for (const IP_ADAPTER_INFO* adapter = list; adapter; adapter = adapter->Next) {
    // The first address string is part of the record, so every adapter gives one.
    for (const IP_ADDR_STRING* ip = &adapter->IpAddressList; ip; ip = ip->Next) {
      AdapterEntry entry;
      entry.kind = adapter->Type;
      entry.source = 0;
      CopyAddress(entry.address, adapter->Address,
                  std::min<size_t>(adapter->AddressLength, sizeof(adapter->Address)));
      CopyTerminated(entry.name, sizeof(entry.name), adapter->AdapterName);
      CopyTerminated(entry.description, sizeof(entry.description), adapter->Description);
      memcpy(entry.addressRecord, ip, std::min(sizeof(*ip), sizeof(entry.addressRecord)));
      collector->entries.push_back(entry);
    }
  }
  return true;
}

// An adapter without a unicast address adds nothing here, and the result is false when no entry
// was added at all.
bool AnalysisAdaptersAddresses(const IP_ADAPTER_ADDRESSES* list,
                               CAdapterCollector* collector) {
  if (!list || !collector) {
    Log(BR_LOG_MODULE, L"Invalid parameters in AnalysisAdaptersAddresses.");
    return false;
  }
  bool any = false;
  for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter; adapter = adapter->Next) {
    // Cut to the field's capacity on a character boundary here, so CopyText below never has to
    // split a double-byte character. Converted once per adapter and reused for its addresses.
    std::string description =
        WideToCp936(adapter->Description, sizeof(AdapterEntry::description) - 1);
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast;
         unicast = unicast->Next) {
      AdapterEntry entry;
      entry.kind = adapter->IfType;
      entry.source = 1;
      CopyAddress(entry.address, adapter->PhysicalAddress,
                  std::min<size_t>(adapter->PhysicalAddressLength,
                                   sizeof(adapter->PhysicalAddress)));
      CopyTerminated(entry.name, sizeof(entry.name), adapter->AdapterName);
      CopyText(entry.description, sizeof(entry.description), description.data(),
               description.size());
      const SOCKET_ADDRESS& sa = unicast->Address;
      // A negative length has to be ruled out before the cast to size_t, where it would become
      // huge and make the copy read a full field's worth of bytes.
      if (sa.lpSockaddr && sa.iSockaddrLength > 0) {
        memcpy(entry.addressRecord, sa.lpSockaddr,
               std::min<size_t>(sa.iSockaddrLength, sizeof(entry.addressRecord)));
      }
      collector->entries.push_back(entry);
      any = true;
    }
  }
  return any;
}

void FilterAdapters(CAdapterCollector* collector) {
  if (collector->entries.size() < 2) return;
  std::vector<AdapterEntry> kept;
  for (const AdapterEntry& entry : collector->entries) {
    if (KeepAdapter(entry)) kept.push_back(entry);
  }
  // When every adapter would be dropped the original list stays, so filtering never empties a
  // collector that had entries.
  if (!kept.empty()) collector->entries.swap(kept);
}

// Prefers adapters whose description has none of the classification words and falls back to all of
// them when none qualifies. The lowest address wins, so the choice does not depend on the order of
// listing unless two addresses are equal.
void SelectAdapter(CAdapterCollector* collector) {
  std::vector<AdapterEntry>& entries = collector->entries;
  if (entries.size() < 2) return;
  const size_t wordCount = sizeof(kClassificationWords) / sizeof(kClassificationWords[0]);
  std::vector<size_t> candidates;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!ContainsAny(LowerAscii(entries[i].description), kClassificationWords, wordCount)) {
      candidates.push_back(i);
    }
  }
  if (candidates.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) candidates.push_back(i);
  }
  size_t best = candidates[0];
  for (size_t i : candidates) {
    // memcmp compares as unsigned bytes, first byte most significant; strictly lower
    // only, so the earlier of two equal addresses stays.
    if (memcmp(entries[i].address, entries[best].address, sizeof(entries[i].address)) < 0) {
      best = i;
    }
  }
  // Copied out first, because assign must not be given a reference to an element of the vector it
  // overwrites.
  AdapterEntry chosen = entries[best];
  entries.assign(1, chosen);
}

// Gives 16 digits without separators; a 6-byte address therefore ends in "0000".
std::string FormatAdapterAddress(const uint8_t address[8]) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += kHex[address[i] >> 4];
    text += kHex[address[i] & 0x0F];
  }
  return text;
}

// Converts the whole text first and then cuts it between characters. With a one-byte character
// followed by a two-byte one and `maxBytes` 2, the second would end at 3, so only the first is
// kept.
std::string WideToCp936(const wchar_t* text, size_t maxBytes) {
  if (!text || !*text) return std::string();
  int size = WideCharToMultiByte(936, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The length of -1 makes the count include the terminator, so 1 means an empty text and 0 a
  // failed call.
  if (size <= 1) return std::string();
  std::string bytes(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(936, 0, text, -1, &bytes[0], size, nullptr, nullptr) != size) {
    return std::string();
  }
  bytes.resize(static_cast<size_t>(size) - 1);
  size_t end = 0;
  while (end < bytes.size()) {
    // A lead byte at the very end has no partner and counts as one byte, which keeps `end` within
    // the text.
    size_t step = (IsDBCSLeadByteEx(936, static_cast<BYTE>(bytes[end])) &&
                   end + 1 < bytes.size()) ? 2 : 1;
    if (end + step > maxBytes) break;
    end += step;
  }
  bytes.resize(end);
  return bytes;
}

}  // namespace br
