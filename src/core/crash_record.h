// The records a crashing host lays out in its own memory for the reporter.
//
// Plain little-endian structs of 32-bit Windows layout, shared by the reporter (which
// copies them out of the crashed process) and the host library (which fills them).
// Every offset below is part of the contract with hosts already in the field.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace br {

// Option bits of BugInfoBlock::dwFlags.
enum : uint32_t {
  kBugFlagNoRestart = 1,   // do not restart the host after reporting
  kBugFlagSilent = 2,      // no report dialog
  kBugFlagPlainNames = 4,  // report file names without the time-based part
};

constexpr uint32_t kBugInfoFixedSize = 1528;    // fixed part; the string area follows
constexpr uint32_t kBugInfoSizeLimit = 0x100000;  // dwSize must be below this
constexpr uint32_t kExtInfoSizeLimit = 0x1000;    // ExtInfoBlock::dwSize must be below this
constexpr uint32_t kExtInfoFixedSize = 12;

#pragma pack(push, 4)

struct BugInfoBlock {
  uint32_t dwSize;           // whole record, string area included
  uint32_t dwFlags;          // kBugFlag* bits
  uint32_t dwStackBase;      // stack base for the crashing thread's TIB while dumping; 0 = none
  uint32_t dwStackLimit;     // stack limit likewise; 0 = none
  uint32_t dwProcessId;
  uint32_t dwInitThreadId;
  uint32_t dwCrashThreadId;
  uint32_t dwUin;            // account number; 0 = none given
  uint32_t pTeb;             // crashing thread's TEB, in the crashed process
  uint32_t dwLogRunId;       // run id of the host's logger in the crashed run
  uint32_t pPeb;             // PEB of the crashed process
  uint32_t dwLcid;           // UI language chosen by the host; 0 = let the reporter decide
  EXCEPTION_RECORD ExceptionRecord;
  CONTEXT ContextRecord;
  uint32_t pExceptionPointers;  // EXCEPTION_POINTERS in the crashed process
  wchar_t szLogDllPath[260];    // host library with a log-collection routine; empty = none
  uint32_t dwGetLogInfoOff;     // routine's offset from that library's load address
  uint8_t reserved1[120];
  // Offsets from the record's start of NUL-terminated UTF-16 strings inside the record.
  uint32_t offAppName;
  uint32_t offAppCallName;
  uint32_t offRestartPath;
  uint32_t offRestartCmdLine;
  uint32_t offExePath;
  uint16_t wVerMajor;
  uint16_t wVerMinor;
  uint32_t dwVerBuild;
  uint8_t reserved2;
  uint8_t bStampBit;            // nonzero: bit 0 of the CrashInfo time stamp is set
  uint8_t reserved3[2];
  uint32_t pExtendedInfo;       // NUL-terminated UTF-16 text anywhere in the crashed process
};

struct ExtInfoBlock {
  uint32_t dwSize;  // whole record; below kExtInfoSizeLimit
  uint32_t Ext1;
  uint32_t Ext2;
  wchar_t Ext3[1];  // NUL-terminated UTF-16 text filling the rest of the record
};

#pragma pack(pop)

static_assert(sizeof(EXCEPTION_RECORD) == 80, "32-bit exception record");
static_assert(sizeof(CONTEXT) == 716, "32-bit x86 context");
static_assert(offsetof(BugInfoBlock, dwLcid) == 44, "layout");
static_assert(offsetof(BugInfoBlock, ExceptionRecord) == 48, "layout");
static_assert(offsetof(BugInfoBlock, ContextRecord) == 128, "layout");
static_assert(offsetof(BugInfoBlock, ContextRecord) + offsetof(CONTEXT, Eip) == 312, "layout");
static_assert(offsetof(BugInfoBlock, ContextRecord) + offsetof(CONTEXT, Ebp) == 308, "layout");
static_assert(offsetof(BugInfoBlock, ContextRecord) + offsetof(CONTEXT, Esp) == 324, "layout");
static_assert(offsetof(BugInfoBlock, pExceptionPointers) == 844, "layout");
static_assert(offsetof(BugInfoBlock, szLogDllPath) == 848, "layout");
static_assert(offsetof(BugInfoBlock, dwGetLogInfoOff) == 1368, "layout");
static_assert(offsetof(BugInfoBlock, offAppName) == 1492, "layout");
static_assert(offsetof(BugInfoBlock, offAppCallName) == 1496, "layout");
static_assert(offsetof(BugInfoBlock, offRestartPath) == 1500, "layout");
static_assert(offsetof(BugInfoBlock, offRestartCmdLine) == 1504, "layout");
static_assert(offsetof(BugInfoBlock, offExePath) == 1508, "layout");
static_assert(offsetof(BugInfoBlock, wVerMajor) == 1512, "layout");
static_assert(offsetof(BugInfoBlock, wVerMinor) == 1514, "layout");
static_assert(offsetof(BugInfoBlock, dwVerBuild) == 1516, "layout");
static_assert(offsetof(BugInfoBlock, bStampBit) == 1521, "layout");
static_assert(offsetof(BugInfoBlock, pExtendedInfo) == 1524, "layout");
static_assert(sizeof(BugInfoBlock) == kBugInfoFixedSize, "layout");
static_assert(offsetof(ExtInfoBlock, Ext3) == kExtInfoFixedSize, "layout");

}  // namespace br
