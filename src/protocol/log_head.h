// What a log record can show of a long protocol text (a message, a reply, a document):
// its head, converted. A record cuts its message at kMaxLogMessageUnits and no UTF-8
// character takes more than four bytes, so the line reads the same as with the whole
// text converted, without converting megabytes only to cut them off.
#pragma once

#include <string>

std::wstring Utf8LogHead(const std::string& text);
std::wstring Utf8LogHead(const char* text);
