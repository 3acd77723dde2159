/*
 * Turns a decoded log entry into one line of UTF-8 text. FormatLogLine joins the formatted time,
 * the numeric fields and the module and message texts. Only those two texts pass through
 * AppendText, which pairs up UTF-16 surrogates and escapes control characters before AppendUtf8
 * encodes the rest. The helpers append to the caller's string, and nothing is kept between calls.
 */
#include "zlg_line.h"

#include <cstdio>

namespace zlgview {

namespace {

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendText(std::string* out, const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint16_t>(text[i]);
    // The bounds test comes before the look at the next unit, so a high surrogate at the end of
    // the text is not paired past it. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // and ++i consumes the low half so it is not read again as a stray one.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
        static_cast<uint16_t>(text[i + 1]) >= 0xDC00 && static_cast<uint16_t>(text[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(text[++i]) - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c == L'\n') {
      out->append("\\n");
    } else if (c == L'\r') {
      out->append("\\r");
    } else if ((c < 0x20 && c != L'\t') || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\x%02X", static_cast<unsigned>(c));
      out->append(esc);
    } else {
      AppendUtf8(out, c);
    }
  }
}

}  // namespace

std::string FormatUtcTime(int64_t seconds) {
  // Days and seconds of day with floor division, so times before 1970 work too.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from a day count (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down: -1 gives era
  // -1 and doe 146096, which keeps doe from going negative.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // The computed year starts in March, which puts the leap day last, so January and February
  // belong to the next calendar year. For 0 seconds, doy 306 gives mp 10, hence 1 January, and
  // 1969 becomes 1970.
  if (month <= 2) ++year;
  // The year goes through to_string: it may need more than four digits or a sign.
  std::string yearText = std::to_string(year < 0 ? -year : year);
  // Zeros go in before the sign, so year -5 becomes -0005.
  if (yearText.size() < 4) yearText.insert(0, 4 - yearText.size(), '0');
  if (year < 0) yearText.insert(0, 1, '-');
  char text[64];
  std::snprintf(text, sizeof(text), "-%02d-%02d %02d:%02d:%02dZ", static_cast<int>(month),
                static_cast<int>(day), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return yearText + text;
}

std::string FormatLogLine(const br::LogEntry& entry) {
  char fields[96];
  std::snprintf(fields, sizeof(fields), " pid=%lu tid=%lu run=%08lX ",
                static_cast<unsigned long>(entry.processId),
                static_cast<unsigned long>(entry.threadId),
                static_cast<unsigned long>(entry.runId));
  std::string line = FormatUtcTime(entry.time);
  line += fields;
  AppendText(&line, entry.module);
  line += ": ";
  AppendText(&line, entry.message);
  return line;
}

}  // namespace zlgview
