/*
 * Renders a crash record as text with a fixed order of keys, so equal records give equal text.
 * Line writes numbers as eight hex digits; Hex and Text write raw memory byte by byte. The strings
 * come from the caller's RecordStrings, so the record's offsets are not followed here.
 */
#include "host/record_text.h"

#include <cstdio>

namespace br_host {

namespace {

// Narrower fields widen to the same eight digits: a wVerMajor of 1 gives "wVerMajor=00000001". The
// buffer has room for keys of up to 85 characters besides the "=", the digits, the newline and the
// terminator.
void Line(std::string* out, const char* key, uint32_t value) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s=%08lX\n", key, static_cast<unsigned long>(value));
  *out += text;
}

// Bytes appear in memory order, so on little-endian x86 a 32-bit 1 reads 01000000 here but
// 00000001 from Line.
void Hex(std::string* out, const char* key, const void* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  *out += key;
  *out += '=';
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    *out += kDigits[p[i] >> 4];
    *out += kDigits[p[i] & 15];
  }
  *out += '\n';
}

// Goes by the string's length, so an embedded NUL is kept and the terminator is left out. "A"
// gives 4100; an empty string leaves nothing after the "=".
void Text(std::string* out, const char* key, const std::wstring& text) {
  Hex(out, key, text.data(), text.size() * sizeof(wchar_t));
}

}  // namespace

std::string DescribeRecord(const br::BugInfoBlock& r, const RecordStrings& s) {
  std::string out;
  Line(&out, "dwSize", r.dwSize);
  Line(&out, "dwFlags", r.dwFlags);
  Line(&out, "dwStackBase", r.dwStackBase);
  Line(&out, "dwStackLimit", r.dwStackLimit);
  Line(&out, "dwProcessId", r.dwProcessId);
  Line(&out, "dwInitThreadId", r.dwInitThreadId);
  Line(&out, "dwCrashThreadId", r.dwCrashThreadId);
  Line(&out, "dwUin", r.dwUin);
  Line(&out, "pTeb", r.pTeb);
  Line(&out, "dwLogRunId", r.dwLogRunId);
  Line(&out, "pPeb", r.pPeb);
  Line(&out, "dwLcid", r.dwLcid);
  Line(&out, "ExceptionCode", r.ExceptionRecord.ExceptionCode);
  Line(&out, "ExceptionAddress",
       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r.ExceptionRecord.ExceptionAddress)));
  Hex(&out, "ExceptionRecord", &r.ExceptionRecord, sizeof(r.ExceptionRecord));
  Line(&out, "Eip", r.ContextRecord.Eip);
  Line(&out, "Esp", r.ContextRecord.Esp);
  Line(&out, "Ebp", r.ContextRecord.Ebp);
  Hex(&out, "ContextRecord", &r.ContextRecord, sizeof(r.ContextRecord));
  Line(&out, "pExceptionPointers", r.pExceptionPointers);
  // The whole array is dumped, so two records match here only if the characters behind the
  // terminator match too.
  Hex(&out, "szLogDllPath", r.szLogDllPath, sizeof(r.szLogDllPath));
  Line(&out, "dwGetLogInfoOff", r.dwGetLogInfoOff);
  Line(&out, "wVerMajor", r.wVerMajor);
  Line(&out, "wVerMinor", r.wVerMinor);
  Line(&out, "dwVerBuild", r.dwVerBuild);
  Line(&out, "bStampBit", r.bStampBit);
  Text(&out, "AppName", s.appName);
  Text(&out, "AppCallName", s.appCallName);
  Text(&out, "RestartPath", s.restartPath);
  Text(&out, "RestartCmdLine", s.restartCmdLine);
  Text(&out, "ExePath", s.exePath);
  Text(&out, "ExtendedInfo", s.extendedInfo);
  Line(&out, "HasExt", s.hasExt ? 1 : 0);
  Line(&out, "Ext1", s.ext1);
  Line(&out, "Ext2", s.ext2);
  Text(&out, "Ext3", s.ext3);
  return out;
}

}  // namespace br_host
