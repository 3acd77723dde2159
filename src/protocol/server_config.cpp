/*
 * Turns the server's XML document into a ServerConfig, shares that record between threads and
 * answers which offers apply to a crash. ParseConfigInfo checks size and nesting, lets TinyXML
 * build the tree, and sends the root's children to section parsers, whose success sets a bit in
 * sectionMask. Publish and Copy move whole records in and out of the shared one under a single
 * lock. The Need methods test the section bit first, then the flag and the account set, so they
 * depend on parsing having finished on the record they are called on.
 */
#include "protocol/server_config.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/bug_report_info.h"
#include "encoding/text_convert.h"
#include "logging/log.h"
#include "protocol/log_head.h"
#include "tinyxml.h"

namespace {

// The document comes from the network. TinyXML parses and frees nested elements by
// recursion, so the nesting is bounded before it sees the text, and so is the size.
constexpr size_t kMaxDocumentBytes = 1024 * 1024;
constexpr int kMaxDocumentDepth = 64;
constexpr uint32_t kMaxLogCount = 999;

// Allocated once and not destroyed, so a thread that publishes during process exit still finds a
// valid mutex.
std::mutex& ConfigLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Reads the leading decimal digits and ignores what follows: "12a" gives 12, and text that starts
// with no number gives 0, which the flags treat as no offer.
uint32_t Number(const char* text) {
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Skips from `i` past the first occurrence of `end` (or to the end of the text).
size_t SkipPast(const char* text, size_t length, size_t i, const char* end) {
  const size_t endLength = std::strlen(end);
  // Testing i + endLength against length keeps memcmp inside the text; an unfinished construct
  // skips to the end.
  for (; i + endLength <= length; ++i) {
    if (std::memcmp(text + i, end, endLength) == 0) return i + endLength;
  }
  return length;
}

// The deepest element nesting of the text, read the way the parser reads tags:
// comments, CDATA, declarations and other "<!" / "<?" markup hold no elements, and
// a ">" inside a quoted attribute value does not end its tag. An unusual tag counts
// as an opening one, so the estimate errs on the deep side.
int ElementDepth(const char* text, size_t length) {
  // For "<a><b>x</b><c/></a>", a makes the depth 1, b makes it 2 and closes back to 1, and c
  // closes itself and adds nothing, so the result is 2.
  int depth = 0, deepest = 0;
  size_t i = 0;
  while (i < length) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    // The comment and CDATA tests must come before the general "<!" test, which would stop at the
    // first ">" inside them.
    if (length - i >= 4 && std::memcmp(text + i, "<!--", 4) == 0) {
      i = SkipPast(text, length, i + 4, "-->");
    } else if (length - i >= 9 && std::memcmp(text + i, "<![CDATA[", 9) == 0) {
      i = SkipPast(text, length, i + 9, "]]>");
    } else if (i + 1 < length && (text[i + 1] == '!' || text[i + 1] == '?')) {
      i = SkipPast(text, length, i + 2, ">");
    } else if (i + 1 < length && text[i + 1] == '/') {
      // Stray closing tags cannot push the depth below zero, which would hide later nesting.
      if (depth > 0) --depth;
      i = SkipPast(text, length, i + 2, ">");
    } else {
      size_t j = i + 1;
      char quote = 0;
      for (; j < length; ++j) {
        if (quote) {
          if (text[j] == quote) quote = 0;
        } else if (text[j] == '"' || text[j] == '\'') {
          quote = text[j];
        } else if (text[j] == '>') {
          break;
        }
      }
      // A tag cut off by the end of the text counts as opened, since j then equals length.
      const bool selfClosing = j < length && text[j - 1] == '/';
      if (!selfClosing && ++depth > deepest) deepest = depth;
      i = j + 1;
    }
  }
  return deepest;
}

// Calls take(name, text) for every child element of `parent` that has both.
template <typename Take>
void ForEachValue(const TiXmlElement* parent, Take take) {
  for (const TiXmlElement* child = parent->FirstChildElement(); child;
       child = child->NextSiblingElement()) {
    const char* name = child->Value();
    const char* text = child->GetText();
    // Elements without text are passed over, so their field keeps the value it had.
    if (name && text) take(name, text);
  }
}

bool ParseLC(ServerConfig& config, const TiXmlElement* section) {
  config.logFilters.clear();
  for (const TiXmlElement* item = section->FirstChildElement(); item;
       item = item->NextSiblingElement()) {
    LogFilter filter;
    ForEachValue(item, [&](const char* name, const char* text) {
      if (std::strcmp(name, "FN") == 0) {
        filter.name = text;
      } else if (std::strcmp(name, "CT") == 0) {
        filter.logCount = Number(text);
      } else if (std::strcmp(name, "DLL") == 0) {
        filter.modules.push_back(text);
      } else if (std::strcmp(name, "HID") == 0) {
        filter.crashInfos.push_back(text);
      } else if (std::strcmp(name, "ADDR") == 0) {
        filter.errorAddresses.push_back(text);
      }
    });
    // An item needs a name and a nonzero count to be kept; a count of 5000 is cut to 999.
    if (filter.name.empty() || filter.logCount == 0) continue;
    if (filter.logCount > kMaxLogCount) filter.logCount = kMaxLogCount;
    config.logFilters.push_back(std::move(filter));
  }
  return !config.logFilters.empty();
}

bool IsOffer(uint32_t flag) { return flag == 1 || flag == 2; }

bool ParseRE(ServerConfig& config, const TiXmlElement* section) {
  // Reset first: a section that made no offer leaves its bit clear, so a later RE may be parsed
  // into the same record and must not inherit old values.
  config.updateFlag = 0;
  config.updateVersion = 0;
  config.updateMessage.clear();
  config.updateCheckText.clear();
  config.updateLink.clear();
  config.updateUins.clear();
  ForEachValue(section, [&](const char* name, const char* text) {
    if (std::strcmp(name, "FLAG") == 0) {
      config.updateFlag = Number(text);
    } else if (std::strcmp(name, "VER") == 0) {
      config.updateVersion = Number(text);
    } else if (std::strcmp(name, "MSG") == 0) {
      config.updateMessage = text;
    } else if (std::strcmp(name, "CHKMSG") == 0) {
      config.updateCheckText = text;
    } else if (std::strcmp(name, "LINK") == 0) {
      config.updateLink = text;
    } else if (std::strcmp(name, "UIN") == 0) {
      config.updateUins.insert(Number(text));
    }
  });
  // The other values stay in config even when this is false; NeedUpdate goes by the section bit.
  return IsOffer(config.updateFlag);
}

bool ParseCT(ServerConfig& config, const TiXmlElement* section) {
  config.assistFlag = 0;
  config.assistUins.clear();
  ForEachValue(section, [&](const char* name, const char* text) {
    if (std::strcmp(name, "FLAG") == 0) {
      config.assistFlag = Number(text);
    } else if (std::strcmp(name, "UIN") == 0) {
      config.assistUins.insert(Number(text));
    }
  });
  return IsOffer(config.assistFlag);
}

bool ParseFDUMP(ServerConfig& config, const TiXmlElement* section) {
  config.fullDumpFlag = 0;
  config.fullDumpRegFlag = 0;
  config.fullDumpUins.clear();
  ForEachValue(section, [&](const char* name, const char* text) {
    if (std::strcmp(name, "FLAG") == 0) {
      config.fullDumpFlag = Number(text);
    } else if (std::strcmp(name, "REGFLAG") == 0) {
      config.fullDumpRegFlag = Number(text);
    } else if (std::strcmp(name, "UIN") == 0) {
      config.fullDumpUins.insert(Number(text));
    }
  });
  Log(BR_LOG_MODULE, L"parse fdump flag %lu regflag %lu",
      static_cast<unsigned long>(config.fullDumpFlag),
      static_cast<unsigned long>(config.fullDumpRegFlag));
  // REGFLAG is kept as a value to hand out; acceptance depends on FLAG alone.
  return IsOffer(config.fullDumpFlag);
}

uint32_t CrashUin(const CBugReportInfo& crash) {
  return crash.GetUin();
}

// With flag 1 and the set {100, 200}, account 100 is offered and 300 is not; with flag 2 the set
// is not looked at.
bool Offered(uint32_t flag, const std::set<uint32_t>& uins, uint32_t uin) {
  return flag == 2 || (flag == 1 && uins.count(uin) != 0);
}

}  // namespace

ServerConfig& ServerConfig::Instance() {
  // Never destroyed: the first-report thread may still publish while the process
  // exits and runs the destructors of statics.
  static ServerConfig* config = new ServerConfig;
  return *config;
}

ServerConfig ServerConfig::Copy() {
  std::lock_guard<std::mutex> hold(ConfigLock());
  // The result is copied before the guard is released, so Publish cannot change it midway.
  return Instance();
}

void ServerConfig::Publish(const ServerConfig& config) {
  std::lock_guard<std::mutex> hold(ConfigLock());
  Instance() = config;
}

bool ServerConfig::NeedUpdate(uint32_t uin, uint32_t appVersion) const {
  // Equal versions get no offer: with updateVersion 10, a crash from version 9 goes on to the
  // account test and one from 10 stops here.
  if (!(sectionMask & kSectionRE) || !(appVersion < updateVersion)) return false;
  return Offered(updateFlag, updateUins, uin);
}

bool ServerConfig::NeedAssistTool(uint32_t uin) const {
  if (!(sectionMask & kSectionCT)) return false;
  return Offered(assistFlag, assistUins, uin);
}

bool ServerConfig::NeedFullDumpFlag(uint32_t uin, DWORD* value) const {
  if (!(sectionMask & kSectionFDUMP)) {
    Log(BR_LOG_MODULE, L"do not need set fdump flag 1");
    return false;
  }
  // Written before the decision, so *value changes even when the answer is then false; without the
  // section it stays untouched.
  if (value) *value = fullDumpRegFlag;
  if (fullDumpFlag == 2) {
    Log(BR_LOG_MODULE, L"need set fdump flag 1");
    return true;
  }
  if (fullDumpFlag != 1) {
    Log(BR_LOG_MODULE, L"do not need set fdump flag 2");
    return false;
  }
  if (fullDumpUins.count(uin)) {
    Log(BR_LOG_MODULE, L"need set fdump flag 2");
    return true;
  }
  Log(BR_LOG_MODULE, L"do not need set fdump flag 3");
  return false;
}

bool ServerConfig::NeedUpdate(const CBugReportInfo& crash) const {
  return NeedUpdate(CrashUin(crash), crash.GetAppVersion());
}

bool ServerConfig::NeedAssistTool(const CBugReportInfo& crash) const {
  return NeedAssistTool(CrashUin(crash));
}

bool ServerConfig::NeedFullDumpFlag(const CBugReportInfo& crash, DWORD* value) const {
  return NeedFullDumpFlag(CrashUin(crash), value);
}

bool ParseConfigInfo(ServerConfig& config, const char* text) {
  if (!text || !text[0]) {
    Log(BR_LOG_MODULE, L"ParseConfigInfo: config information is empty!");
    return false;
  }
  Log(BR_LOG_MODULE, L"ParseConfigInfo: %s", Utf8LogHead(text).c_str());
  // strnlen stops one byte past the limit, so an oversized text is recognised without being
  // scanned to its end.
  const size_t length = strnlen(text, kMaxDocumentBytes + 1);
  if (length > kMaxDocumentBytes) {
    Log(BR_LOG_MODULE, L"ParseConfigInfo: document longer than %lu bytes, not read",
        static_cast<unsigned long>(kMaxDocumentBytes));
    return false;
  }
  const int depth = ElementDepth(text, length);
  if (depth > kMaxDocumentDepth) {
    Log(BR_LOG_MODULE, L"ParseConfigInfo: elements nested %d deep (at most %d), not read",
        depth, kMaxDocumentDepth);
    return false;
  }
  TiXmlDocument* document = new (std::nothrow) TiXmlDocument;
  if (!document) {
    Log(BR_LOG_MODULE, L"ParseConfigInfo: new() failed.");
    return false;
  }
  // Frees the document on the returns below; root and its children belong to it and must not be
  // used afterwards.
  std::unique_ptr<TiXmlDocument> owner(document);
  document->Parse(text, nullptr, TIXML_ENCODING_UNKNOWN);
  const TiXmlElement* root = document->RootElement();
  if (!root) {
    Log(BR_LOG_MODULE, L"ParseConfigInfo: root element is null!");
    return false;
  }
  struct Section {
    const char* name;
    uint32_t bit;
    bool (*parse)(ServerConfig&, const TiXmlElement*);
  };
  // PL has no parser, so it is recognised and skipped without setting its bit.
  static const Section kSections[] = {{"LC", kSectionLC, ParseLC},
                                      {"RE", kSectionRE, ParseRE},
                                      {"PL", kSectionPL, nullptr},
                                      {"CT", kSectionCT, ParseCT},
                                      {"FDUMP", kSectionFDUMP, ParseFDUMP}};
  for (const TiXmlElement* child = root->FirstChildElement(); child;
       child = child->NextSiblingElement()) {
    const char* name = child->Value();
    if (!name) continue;
    for (const Section& section : kSections) {
      // The first accepted section of a name wins. After an RE section with FLAG 0 the bit stays
      // clear, so a second one with FLAG 2 is read and sets 0x02; a third would be skipped.
      if (std::strcmp(name, section.name) != 0 || (config.sectionMask & section.bit)) continue;
      if (section.parse && section.parse(config, child)) config.sectionMask |= section.bit;
    }
  }
  // True means a root was found, even if no section was accepted; sectionMask tells which were.
  return true;
}
