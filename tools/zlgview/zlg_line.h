// One decoded log record as one line of UTF-8 text, for people reading a .zlg file.
#pragma once

#include <cstdint>
#include <string>

#include "logging/log_record.h"

namespace zlgview {

// "YYYY-MM-DD HH:MM:SSZ" (UTC) for seconds since 1970; any 64-bit value gives a
// date, years before 0 or past 9999 included. Pure.
std::string FormatUtcTime(int64_t seconds);

// "<time> pid=<pid> tid=<tid> run=<RUNID> <module>: <message>" without line end.
// Line breaks and other control characters in the texts are shown as \n, \r, \xNN so
// each record stays one line; broken UTF-16 becomes U+FFFD. Pure.
std::string FormatLogLine(const br::LogEntry& entry);

}  // namespace zlgview
