// The field set of the report messages: key/value pairs written in ascending byte
// order of the keys, and the fields CMD3 and CMD4 share, gathered from the crash
// context, the machine and the system.
#pragma once

#include <map>
#include <string>

using ReportFields = std::map<std::string, std::string>;

// key "=" value pairs joined by "&", in key order; values go in as they are, so every
// value that can hold free text must come through EncodedText or EncodedBytes.
std::string JoinReportFields(const ReportFields& fields);

// Version, ToolVer, AppName, AppVer, ErrAdd, ModuleName, ModBaseAddr, the four OS
// numbers, MID, UIN, CrashInfo, Cmd (= cmd), UserAction, LCID and, in internal mode
// when the session user is known, HostName. AppName, ModuleName and HostName are
// encoded (EncodedBytes of their UTF-8).
ReportFields CommonReportFields(int cmd);

// A user or machine text as a field value: UTF-8 cut at `maxBytes` (never inside a
// character), then Base64 with URL-encoding.
std::string EncodedText(const std::wstring& text, size_t maxBytes);
// Bytes of a name the crash brings (application, module, session user) as a field
// value: Base64 with URL-encoding, so no "&" or "=" in the name can start a field.
std::string EncodedBytes(const std::string& bytes);

// "Key=<key>&Data=<EncryptPayload(text)>".
std::string MakeRequestBody(unsigned long key, const std::string& text);
