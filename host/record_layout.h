// Builds the byte images of the crash records a host hands to the reporter: the
// BugInfoBlock with its string area, and the ExtInfoBlock.
//
// Pure functions over plain data; the crash-time fields (exception, context, thread
// and process ids) are filled later, in place. Used by the host library and by tests
// that craft records of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/crash_record.h"

namespace br_host {

// The strings and settings of a BugInfoBlock that are known before any crash.
struct RecordSettings {
  std::wstring appName;
  std::wstring appCallName;
  std::wstring restartPath;
  std::wstring restartCmdLine;
  std::wstring exePath;
  std::wstring logDllPath;  // at most 259 characters are kept
  uint32_t getLogInfoOff = 0;
  uint32_t flags = 0;
  uint32_t uin = 0;
  uint32_t lcid = 0;
  uint16_t verMajor = 0;
  uint16_t verMinor = 0;
  uint32_t verBuild = 0;
  uint8_t stampBit = 0;
};

// The fixed part followed by the five strings (NUL-terminated, in the order of their
// offset fields); dwSize is the image's size. Empty when the image would reach the
// reporter's 1 MiB limit.
std::vector<uint8_t> LayoutBugInfo(const RecordSettings& settings);

// An ExtInfoBlock: Ext1, Ext2 and Ext3 with its terminator. Empty when it would reach
// the reporter's 4096-byte limit.
std::vector<uint8_t> LayoutExtInfo(uint32_t ext1, uint32_t ext2, const std::wstring& ext3);

inline br::BugInfoBlock* AsBugInfo(std::vector<uint8_t>& image) {
  return reinterpret_cast<br::BugInfoBlock*>(image.data());
}

}  // namespace br_host
