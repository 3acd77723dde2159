/*
 * Collects network adapter addresses from up to three sources and reduces them to the one that
 * feeds the machine identifier. GetMAC tries the two IP Helper queries in turn and turns to
 * NetBIOS when both fail. Each source fills the same collector, then filters it before selecting,
 * so that selection sees only what filtering left. The caller then takes the first entry.
 */
#include "identity/mac_address.h"

#include <nb30.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "logging/log.h"

namespace br {
namespace {

constexpr int kMaxAdaptersAddressesCalls = 5;

// Gives null instead of throwing when memory runs out, so callers must test the result; the buffer
// frees itself on every return path.
std::unique_ptr<unsigned char[]> Allocate(ULONG size) {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size]);
}

// Status reply of NCBASTAT: the adapter status followed by its name table.
struct AdapterStatusReply {
  ADAPTER_STATUS status;
  NAME_BUFFER names[30];
};
// The 60-byte status plus 30 names of 18 bytes make 600. This reply is filled as raw memory, so
// the layout must match exactly.
static_assert(sizeof(AdapterStatusReply) == 600, "NetBIOS status reply buffer");

// Adds at most one entry for an adapter number. An adapter that fails either command is skipped
// silently, so the others still get their turn.
void QueryLanaAddress(UCHAR lana, CAdapterCollector* collector) {
  NCB ncb;
  memset(&ncb, 0, sizeof(ncb));
  // NetBIOS wants an adapter reset before a process issues other commands on it; without this step
  // the status query below can fail.
  ncb.ncb_command = NCBRESET;
  ncb.ncb_lana_num = lana;
  if (Netbios(&ncb) != NRC_GOODRET) return;

  AdapterStatusReply reply;
  memset(&reply, 0, sizeof(reply));
  // The block still holds the results of the reset, so it is cleared before reuse.
  memset(&ncb, 0, sizeof(ncb));
  ncb.ncb_command = NCBASTAT;
  ncb.ncb_lana_num = lana;
  // The name field is fixed at 16 characters, blank-padded and without a NUL; a leading asterisk
  // asks for the local adapter's own status.
  memcpy(ncb.ncb_callname, "*               ", NCBNAMSZ);
  ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&reply);
  ncb.ncb_length = sizeof(reply);
  if (Netbios(&ncb) != NRC_GOODRET) return;
  // Only 6 address bytes come from NetBIOS; the last two of the entry's 8 stay zero, so the
  // formatted text ends in 0000.
  collector->entries.push_back(MakeAdapterEntry(reply.status.adapter_address,
                                                sizeof(reply.status.adapter_address), ""));
}

}  // namespace

bool M_GetAdaptersInfo(CAdapterCollector* collector) {
  Log(BR_LOG_MODULE, L"M_GetAdaptersInfo begin.");
  ULONG size = 0;
  DWORD rc = GetAdaptersInfo(nullptr, &size);
  // The call without a buffer is expected to overflow and report the size needed. Every other
  // code, including the one for no adapters, counts as failure and lets GetMAC try the next
  // source.
  if (rc != ERROR_BUFFER_OVERFLOW) {
    Log(BR_LOG_MODULE, L"GetAdaptersInfo failed (%ld) for the first time.", rc);
    return false;
  }
  std::unique_ptr<unsigned char[]> buffer = Allocate(size);
  if (!buffer) {
    Log(BR_LOG_MODULE, L"Allocate memory failed (%ld) in M_GetAdaptersInfo.",
        GetLastError());
    return false;
  }
  IP_ADAPTER_INFO* list = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get());
  rc = GetAdaptersInfo(list, &size);
  if (rc != ERROR_SUCCESS) {
    Log(BR_LOG_MODULE, L"GetAdaptersInfo failed (%ld) for the second time.", rc);
    return false;
  }
  if (!AnalysisAdaptersInfo(list, collector)) return false;
  FilterAdapters(collector);
  SelectAdapter(collector);
  return true;
}

bool M_GetAdaptersAddresses(CAdapterCollector* collector) {
  Log(BR_LOG_MODULE, L"M_GetAdaptersAddresses begin.");
  std::unique_ptr<unsigned char[]> buffer;
  ULONG size = 0;
  DWORD rc = ERROR_BUFFER_OVERFLOW;
  // The first round passes no buffer and learns the size. The list can grow between calls, so each
  // overflow allocates the newly reported size and asks again: five calls, at most four
  // allocations.
  for (int call = 0; call < kMaxAdaptersAddressesCalls; ++call) {
    rc = GetAdaptersAddresses(AF_INET, 0, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
    if (call + 1 == kMaxAdaptersAddressesCalls) break;  // the list keeps growing
    buffer = Allocate(size);
    if (!buffer) {
      Log(BR_LOG_MODULE, L"Allocate memory failed (%ld) in M_GetAdaptersAddresses.",
          GetLastError());
      Log(BR_LOG_MODULE, L"GetAdaptersAddresses failed (%ld).", rc);
      return false;
    }
  }
  // Success without a buffer would mean there is no list to read, so it is treated as a failure
  // too.
  if (rc != ERROR_SUCCESS || !buffer) {
    Log(BR_LOG_MODULE, L"GetAdaptersAddresses failed (%ld).", rc);
    return false;
  }
  if (!AnalysisAdaptersAddresses(reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()),
                                 collector)) {
    return false;
  }
  FilterAdapters(collector);
  SelectAdapter(collector);
  return true;
}

bool GetMACByNetBIOS(CAdapterCollector* collector) {
  Log(BR_LOG_MODULE, L"GetMACByNetBIOS begin.");
  LANA_ENUM lanas;
  memset(&lanas, 0, sizeof(lanas));
  NCB ncb;
  memset(&ncb, 0, sizeof(ncb));
  ncb.ncb_command = NCBENUM;
  ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
  ncb.ncb_length = sizeof(lanas);
  if (Netbios(&ncb) != NRC_GOODRET) {
    collector->flags |= CAdapterCollector::kFlagNetBiosFailed;
    return false;
  }
  // The reported length is capped at the array's capacity before it is used as a loop bound.
  size_t count = std::min<size_t>(lanas.length, sizeof(lanas.lana));
  for (size_t i = 0; i < count; ++i) QueryLanaAddress(lanas.lana[i], collector);
  FilterAdapters(collector);
  SelectAdapter(collector);
  return true;
}

bool GetMAC(std::string* macText, std::string* description) {
  macText->clear();
  description->clear();
  CAdapterCollector collector;
  bool found = M_GetAdaptersInfo(&collector);
  // The second query runs only if the first failed, so entries of the two are not mixed after a
  // success.
  if (!found) found = M_GetAdaptersAddresses(&collector);
  if (!found) {
    collector.flags |= CAdapterCollector::kFlagAdapterQueriesFailed;
    Log(BR_LOG_MODULE, L"M_GetAdaptersInfo and M_GetAdaptersAddresses failed (%ld).",
        static_cast<long>(collector.flags));
    // Entries left by a failed query must not compete with the NetBIOS ones.
    collector.entries.clear();
    found = GetMACByNetBIOS(&collector);
  }
  // The NetBIOS path reports success even when no adapter answered, so the list itself has to be
  // checked before front() is used.
  if (!found || collector.entries.empty()) return false;
  const AdapterEntry& chosen = collector.entries.front();
  *macText = FormatAdapterAddress(chosen.address);
  *description = chosen.description;
  return true;
}

}  // namespace br
