// Internet-cafe detection: looks for the processes of internet-cafe management
// software among the running processes. The result text names which table entries
// were seen (first character of the image name as listed, then the entry index) and,
// after a ';', the score: 10 for a sighting that is not confirmed, 20 for the one
// confirmed sighting that ends the walk. Example: "B3;20".
//
// Keeps no state between calls; safe from any thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace br {

// A running process as the process snapshot lists it.
struct NetBarProcess {
  std::wstring imageName;
  DWORD processId = 0;
};

// Walks a snapshot of the running processes. Empty when nothing matched or the
// process list cannot be read.
std::wstring IsNetBar();

// The walk and the score over a given process list, in its order: matched entries
// append an item, the first confirmed match ends the walk.
std::wstring ScanNetBarProcesses(const std::vector<NetBarProcess>& processes);

// Looks `imageName` up in the table (whole name, ASCII case ignored). Sets *index to
// the entry's position in its letter's list, or -1 when no entry matched, and
// returns whether the match is confirmed. An entry of the second-sighting kind sets
// *seenOnce on its first sighting (not confirmed) and is confirmed once it is set.
// A null name gives false. When a structured or C++ exception occurs during the
// lookup, it is logged and the result is false with *index and *seenOnce unchanged.
bool MatchNetBarProcess(const wchar_t* imageName, int* index, bool* seenOnce,
                        DWORD processId);

// True when the CompanyName of the main executable of process `processId`, in any of
// the languages its version resource lists, contains `companyText` (case-sensitive).
// False for a null text, a process that cannot be opened or has no version resource.
bool CheckCompanyName(DWORD processId, const wchar_t* companyText);

}  // namespace br
