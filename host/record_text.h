// A text form of a loaded or prepared crash record, one "key=value" line per field,
// so that the host's view and the reporter's view of one crash can be compared line by
// line. The offset fields and pExtendedInfo are left out (they are addresses that
// differ between the two sides by design); their strings are given by the caller.
#pragma once

#include <cstdint>
#include <string>

#include "core/crash_record.h"

namespace br_host {

struct RecordStrings {
  std::wstring appName, appCallName, restartPath, restartCmdLine, exePath, extendedInfo;
  bool hasExt = false;
  uint32_t ext1 = 0, ext2 = 0;
  std::wstring ext3;
};

// UTF-8 text; strings are written as UTF-16 code units in hex so that any content
// survives. Pure.
std::string DescribeRecord(const br::BugInfoBlock& record, const RecordStrings& strings);

}  // namespace br_host
