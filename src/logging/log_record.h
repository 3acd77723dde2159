// The log record: one diagnostic line as it is stored in a .zlg file, forwarded to a
// log viewer, and read back from a host's log file.
//
// A .zlg file is records back to back with no file header. Each record is a fixed
// 168-byte header (LogRecordHeader, little-endian) followed by the function text
// (plain), the module text and the message text (both scrambled with
// kLogScrambleTable, each with a scrambled terminator), the extra data and zero
// padding to a multiple of 4. The host library includes this header too, so both
// sides scramble with the same table.
//
// Everything here is pure: no I/O, no globals besides the constant table; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace br {

static_assert(sizeof(wchar_t) == 2, "log texts are stored as UTF-16 units");

// Every field sits at its natural alignment, so no packing is needed.
struct LogRecordHeader {
  uint32_t dwSize;          // total record size in bytes
  uint32_t dwLevel;
  uint32_t dwReserved1;
  uint32_t dwProcessId;
  uint32_t dwThreadId;
  uint32_t dwTick;          // GetTickCount when the line was made
  uint32_t dwExtraLen;
  uint32_t dwReserved2;
  int64_t llTime;           // seconds since 1970-01-01 UTC
  uint8_t reserved3[8];
  uint32_t dwRunId;
  uint32_t dwProcessTick;   // tick count at which the writing process was created
  uint16_t offFunction;
  uint16_t offModule;
  uint16_t offMessage;
  uint16_t offExtra;
  wchar_t szModuleAddr[20];  // "0x%X" load address of the calling module
  wchar_t szSourceFile[32];  // source file name without directory
};

static_assert(offsetof(LogRecordHeader, dwSize) == 0, "layout");
static_assert(offsetof(LogRecordHeader, dwLevel) == 4, "layout");
static_assert(offsetof(LogRecordHeader, dwProcessId) == 12, "layout");
static_assert(offsetof(LogRecordHeader, dwThreadId) == 16, "layout");
static_assert(offsetof(LogRecordHeader, dwTick) == 20, "layout");
static_assert(offsetof(LogRecordHeader, dwExtraLen) == 24, "layout");
static_assert(offsetof(LogRecordHeader, llTime) == 32, "layout");
static_assert(offsetof(LogRecordHeader, reserved3) == 40, "layout");
static_assert(offsetof(LogRecordHeader, dwRunId) == 48, "layout");
static_assert(offsetof(LogRecordHeader, dwProcessTick) == 52, "layout");
static_assert(offsetof(LogRecordHeader, offFunction) == 56, "layout");
static_assert(offsetof(LogRecordHeader, offModule) == 58, "layout");
static_assert(offsetof(LogRecordHeader, offMessage) == 60, "layout");
static_assert(offsetof(LogRecordHeader, offExtra) == 62, "layout");
static_assert(offsetof(LogRecordHeader, szModuleAddr) == 64, "layout");
static_assert(offsetof(LogRecordHeader, szSourceFile) == 104, "layout");
static_assert(sizeof(LogRecordHeader) == 168, "layout");

constexpr size_t kLogRecordHeaderSize = sizeof(LogRecordHeader);
// Readers take records of at most 65535 bytes; sizes are multiples of 4.
constexpr size_t kMaxLogRecordSize = 65532;
constexpr size_t kMaxLogRecordReadSize = 65535;

// Shared with the host's logger: changing a value makes old files unreadable.
inline constexpr uint16_t kLogScrambleTable[64] = {
    0x434E, 0x6F55, 0x921C, 0x1E7D, 0xD36B, 0x210C, 0xA263, 0x7021,
    0x53C6, 0x499B, 0x7F9E, 0x7D63, 0x1B07, 0x8989, 0xE18F, 0x127A,
    0xCD61, 0xAA50, 0xA33C, 0xD38F, 0xCBA5, 0xF2E8, 0x3405, 0x19CB,
    0x960A, 0x3207, 0x6CDD, 0x80FF, 0x48BA, 0xA5A8, 0x66F3, 0xEC2B,
    0x3DF5, 0xFAD1, 0x9EE4, 0x6DF2, 0x52BA, 0x7BE4, 0xB63D, 0xC65D,
    0x34B5, 0x8DF0, 0xD4CD, 0xCB8E, 0xB6C1, 0xEB27, 0x1FB3, 0x1243,
    0x5464, 0xEB7F, 0x5575, 0xE45E, 0xA32D, 0x9528, 0xEB50, 0xDB0A,
    0xE47C, 0x5860, 0x3B25, 0x66FE, 0x5FC8, 0x2FE8, 0x89C6, 0x8DC1,
};

// One record's content, decoded (texts plain, without terminators).
struct LogEntry {
  uint32_t level = 0;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  uint32_t tick = 0;
  int64_t time = 0;
  uint32_t runId = 0;
  uint32_t processTick = 0;
  std::wstring moduleAddress;  // at most 19 units are stored
  std::wstring sourceFile;     // directory part dropped, at most 31 units stored
  std::wstring function;
  std::wstring module;
  std::wstring message;
  std::string extra;
};

// Size of the record for texts of these lengths (UTF-16 units, no terminators) and
// that much extra data.
size_t LogRecordSize(size_t functionLen, size_t moduleLen, size_t messageLen,
                     size_t extraLen);

// Builds the record bytes. Texts that would make the record larger than
// kMaxLogRecordSize are cut, the message first, then the module, then the function
// text (never inside a surrogate pair), so every record stays readable. Returns an
// empty string when even the extra data alone does not fit.
std::string EncodeLogRecord(const LogEntry& entry);

// Decodes the record that starts at `bytes`, of which `size` bytes are readable.
// Refuses (false) a record size below 168, above 65535 or beyond `size`, text offsets
// outside [168, record size), and extra data reaching past the record. A text without
// terminator ends at the record's end. Never reads outside [bytes, bytes + size).
// On success fills `*entry` (may be null) and `*recordSize` (may be null).
bool DecodeLogRecord(const void* bytes, size_t size, LogEntry* entry, size_t* recordSize);

// XORs units [0, count) of a text with the table (units counted from 0 within the
// text); the same call scrambles and unscrambles.
void ScrambleLogText(wchar_t* units, size_t count);

}  // namespace br
