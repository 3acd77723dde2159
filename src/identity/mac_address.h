// Gathering the network adapter addresses for the machine identifier: IP Helper
// first, NetBIOS as the last resort. The choice among the collected entries is made
// by the pure functions of adapter_select.h.
//
// All functions are safe from any thread (each call works on its own collector) and
// report failure by their result plus one log line.
#pragma once

#include <string>

#include "identity/adapter_select.h"

namespace br {

// The chosen adapter's address as 16 upper-case hex digits and its description.
// False, with both texts empty, when no source gave any entry.
bool GetMAC(std::string* macText, std::string* description);

// Each appends to `collector` and, when it found adapters, filters and selects.
bool M_GetAdaptersInfo(CAdapterCollector* collector);
bool M_GetAdaptersAddresses(CAdapterCollector* collector);
// False (and flag 4) only when the adapter numbers cannot be listed; true otherwise,
// even when no adapter answered.
bool GetMACByNetBIOS(CAdapterCollector* collector);

}  // namespace br
