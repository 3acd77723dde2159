// The process table of internet-cafe management software: one list per first letter
// of the process image name. Constant data, safe from any thread.
#pragma once

#include <cstdint>

namespace br {

enum NetBarFlags : uint32_t {
  kNetBarEnabled = 1,       // entries without it are skipped
  kNetBarCheckCompany = 2,  // counts only when the executable's CompanyName holds `company`
  kNetBarSecondSighting = 4,  // the first sighting of any such entry does not count
};

struct NetBarEntry {
  uint32_t flags;
  const wchar_t* name;     // lower-case image name; null ends a list
  const wchar_t* company;  // may be null; consulted only with kNetBarCheckCompany
};

// The list for a lower-case letter 'a' to 'z' (ending with an entry whose name is
// null; a letter without entries gives just that end); null for any other character.
// The index reported for an entry is its position in this list.
const NetBarEntry* NetBarProcessList(wchar_t letter);

}  // namespace br
