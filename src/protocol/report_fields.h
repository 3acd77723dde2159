// The field set of the report messages: key/value pairs written in ascending byte
// order of the keys, and the fields CMD3 and CMD4 share, gathered from the crash
// context, the machine and the system.
#pragma once

#include <map>
#include <string>

using ReportFields = std::map<std::string, std::string>;

// key "=" value pairs joined by "&", in key order; values go in as they are.
std::string JoinReportFields(const ReportFields& fields);

// Version, ToolVer, AppName, AppVer, ErrAdd, ModuleName, ModBaseAddr, the four OS
// numbers, MID, UIN, CrashInfo, Cmd (= cmd), UserAction, LCID and, in internal mode
// when the session user is known, HostName.
ReportFields CommonReportFields(int cmd);

// "Key=<key>&Data=<EncryptPayload(text)>".
std::string MakeRequestBody(unsigned long key, const std::string& text);

// What a log record can show of a long UTF-8 text: its head, converted. A record cuts
// its message at kMaxLogMessageUnits and no character takes more than four bytes, so
// the line reads the same as with the whole text converted.
std::wstring Utf8LogHead(const std::string& text);
