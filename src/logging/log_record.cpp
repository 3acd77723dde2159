/*
 * Converts between LogEntry and the byte layout of a stored record. EncodeLogRecord cuts the texts
 * to fit, sizes the buffer with LogRecordSize, places the texts one after another while noting
 * their offsets, and writes the header last. DecodeLogRecord checks the size and every offset
 * before it reads any text. Both directions use the same XOR table, indexed from the start of each
 * text, so module and message can be unscrambled independently.
 */
#include "logging/log_record.h"

#include <algorithm>
#include <cstring>

namespace br {

namespace {

size_t RoundUp4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Shortens `text` by at least `excess` units without leaving half a surrogate pair.
// Returns how many units were removed.
size_t CutText(std::wstring* text, size_t excess) {
  size_t keep = text->size() > excess ? text->size() - excess : 0;
  // The last kept unit would have lost its second half, so it goes too; the count removed can then
  // be one more than `excess`.
  if (keep > 0 && IsHighSurrogate((*text)[keep - 1])) --keep;
  size_t removed = text->size() - keep;
  text->resize(keep);
  return removed;
}

// Writes no terminator: the field must already be zeroed, and the last unit is left alone to end
// the text.
void CopyFixedText(const std::wstring& text, wchar_t* field, size_t fieldUnits) {
  size_t n = std::min(text.size(), fieldUnits - 1);
  std::memcpy(field, text.data(), n * sizeof(wchar_t));
}

std::wstring ReadFixedText(const wchar_t* field, size_t fieldUnits) {
  size_t n = 0;
  while (n < fieldUnits && field[n] != 0) ++n;
  return std::wstring(field, n);
}

// Appends `text` and its terminator at `pos`; scrambled texts get a terminator that
// unscrambles to 0.
size_t PutText(std::string* out, size_t pos, const std::wstring& text, bool scrambled) {
  // The caller must have sized `out` for the text and its terminator. "func" placed at 168 takes 5
  // units, so the next text starts at 178.
  std::wstring units = text;
  units.push_back(0);
  if (scrambled) ScrambleLogText(&units[0], units.size());
  std::memcpy(&(*out)[pos], units.data(), units.size() * sizeof(wchar_t));
  return pos + units.size() * sizeof(wchar_t);
}

std::wstring GetText(const uint8_t* record, size_t recordSize, size_t offset, bool scrambled) {
  std::wstring text;
  for (size_t pos = offset, i = 0; pos + 2 <= recordSize; pos += 2, ++i) {
    // Assembled from bytes because an offset read from a record may be odd.
    uint16_t unit = static_cast<uint16_t>(record[pos] | (record[pos + 1] << 8));
    if (scrambled) unit ^= kLogScrambleTable[i % 64];
    // Tested after unscrambling, since the stored terminator of a scrambled text is a table value,
    // not 0.
    if (unit == 0) break;
    text.push_back(static_cast<wchar_t>(unit));
  }
  return text;
}

}  // namespace

void ScrambleLogText(wchar_t* units, size_t count) {
  for (size_t i = 0; i < count; ++i)
    units[i] = static_cast<wchar_t>(units[i] ^ kLogScrambleTable[i % 64]);
}

// Each text counts one unit for its terminator, and the padding follows the extra data. Lengths 4,
// 9 and 5 without extra data give 2 * (5 + 10 + 6) = 42, padded to 44, so 212 bytes.
size_t LogRecordSize(size_t functionLen, size_t moduleLen, size_t messageLen,
                     size_t extraLen) {
  return kLogRecordHeaderSize +
         RoundUp4(extraLen + 2 * (functionLen + 1 + moduleLen + 1 + messageLen + 1));
}

std::string EncodeLogRecord(const LogEntry& entry) {
  // This check also keeps the subtraction for `allowed` below from wrapping around.
  if (LogRecordSize(0, 0, 0, entry.extra.size()) > kMaxLogRecordSize) return std::string();

  std::wstring function = entry.function;
  std::wstring module = entry.module;
  std::wstring message = entry.message;
  // Largest total of text units (three terminators and padding included in the
  // arithmetic) that keeps the record within kMaxLogRecordSize.
  const size_t allowed = (kMaxLogRecordSize - kLogRecordHeaderSize - 6 - entry.extra.size()) / 2;
  // Without extra data `allowed` is 32679. A function of 4, a module of 9 and a message of 32768
  // units total 32781, so the message loses 102 units and the other two stay whole.
  size_t total = function.size() + module.size() + message.size();
  for (std::wstring* text : {&message, &module, &function}) {
    if (total <= allowed) break;
    total -= CutText(text, total - allowed);
  }

  LogRecordHeader header = {};
  // Computed from the texts as cut, so it matches what PutText writes below.
  header.dwSize = static_cast<uint32_t>(
      LogRecordSize(function.size(), module.size(), message.size(), entry.extra.size()));
  header.dwLevel = entry.level;
  header.dwProcessId = entry.processId;
  header.dwThreadId = entry.threadId;
  header.dwTick = entry.tick;
  header.dwExtraLen = static_cast<uint32_t>(entry.extra.size());
  header.llTime = entry.time;
  header.dwRunId = entry.runId;
  header.dwProcessTick = entry.processTick;
  CopyFixedText(entry.moduleAddress, header.szModuleAddr, 20);
  size_t slash = entry.sourceFile.find_last_of(L"\\/");
  CopyFixedText(slash == std::wstring::npos ? entry.sourceFile : entry.sourceFile.substr(slash + 1),
                header.szSourceFile, 32);

  // Zero-filled, so the padding after the extra data needs no further write. The size limit also
  // keeps every offset within 16 bits.
  std::string out(header.dwSize, '\0');
  size_t pos = kLogRecordHeaderSize;
  header.offFunction = static_cast<uint16_t>(pos);
  pos = PutText(&out, pos, function, false);
  header.offModule = static_cast<uint16_t>(pos);
  pos = PutText(&out, pos, module, true);
  header.offMessage = static_cast<uint16_t>(pos);
  pos = PutText(&out, pos, message, true);
  header.offExtra = static_cast<uint16_t>(pos);
  if (!entry.extra.empty()) std::memcpy(&out[pos], entry.extra.data(), entry.extra.size());
  // Copied last because the offsets are known only once the texts are placed; the space was kept
  // free by starting at the header size.
  std::memcpy(&out[0], &header, sizeof(header));
  return out;
}

bool DecodeLogRecord(const void* bytes, size_t size, LogEntry* entry, size_t* recordSize) {
  if (bytes == nullptr || size < kLogRecordHeaderSize) return false;
  LogRecordHeader header;
  // Copied out because `bytes` need not be aligned for the header's fields.
  std::memcpy(&header, bytes, sizeof(header));
  size_t total = header.dwSize;
  if (total < kLogRecordHeaderSize || total > kMaxLogRecordReadSize || total > size)
    return false;
  auto textOffsetOk = [total](size_t off) { return off >= kLogRecordHeaderSize && off < total; };
  if (!textOffsetOk(header.offFunction) || !textOffsetOk(header.offModule) ||
      !textOffsetOk(header.offMessage))
    return false;
  // Unlike a text offset, this one may equal the record size, as it does when there is neither
  // extra data nor padding. The range test comes first so that `total - header.offExtra` cannot
  // wrap.
  if (header.offExtra < kLogRecordHeaderSize || header.offExtra > total ||
      header.dwExtraLen > total - header.offExtra)
    return false;

  // Set even when `entry` is null, so a caller can check a record and step to the next one without
  // decoding it.
  if (recordSize) *recordSize = total;
  if (!entry) return true;
  const uint8_t* record = static_cast<const uint8_t*>(bytes);
  entry->level = header.dwLevel;
  entry->processId = header.dwProcessId;
  entry->threadId = header.dwThreadId;
  entry->tick = header.dwTick;
  entry->time = header.llTime;
  entry->runId = header.dwRunId;
  entry->processTick = header.dwProcessTick;
  entry->moduleAddress = ReadFixedText(header.szModuleAddr, 20);
  entry->sourceFile = ReadFixedText(header.szSourceFile, 32);
  // Bounded by this record's size rather than by `size`, so a text without terminator cannot run
  // into the following record.
  entry->function = GetText(record, total, header.offFunction, false);
  entry->module = GetText(record, total, header.offModule, true);
  entry->message = GetText(record, total, header.offMessage, true);
  // Taken by length, so zero bytes inside the extra data survive.
  entry->extra.assign(reinterpret_cast<const char*>(record) + header.offExtra, header.dwExtraLen);
  return true;
}

}  // namespace br
