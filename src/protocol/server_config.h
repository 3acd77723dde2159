// What the report server configured through the document inside its first-report
// acknowledgement: log filters, update and assist-tool offers, full-dump request.
//
// One process-wide record. The first-report thread parses into a private copy and
// publishes it whole; readers take a full copy with Copy() and read that, so a reader
// never sees a half-filled record even when it gave up waiting for the flag.
#pragma once

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "packaging/log_filter.h"

class CBugReportInfo;

// sectionMask bits.
constexpr uint32_t kSectionLC = 0x01;
constexpr uint32_t kSectionRE = 0x02;
constexpr uint32_t kSectionPL = 0x04;  // accepted, never set
constexpr uint32_t kSectionCT = 0x08;
constexpr uint32_t kSectionFDUMP = 0x10;

struct ServerConfig {
  int32_t nRet = -1;  // -1 none; 0 details wanted; 1 allowed; 2 server error
  uint32_t sectionMask = 0;
  std::vector<LogFilter> logFilters;
  uint32_t updateFlag = 0;
  uint32_t updateVersion = 0;
  std::string updateMessage;    // UTF-8
  std::string updateCheckText;  // UTF-8
  std::string updateLink;       // UTF-8
  std::set<uint32_t> updateUins;
  uint32_t assistFlag = 0;
  std::set<uint32_t> assistUins;
  uint32_t fullDumpFlag = 0;
  uint32_t fullDumpRegFlag = 0;
  std::set<uint32_t> fullDumpUins;

  // The process-wide record. Written only through Publish(); read through Copy().
  static ServerConfig& Instance();
  // A full copy of the process-wide record.
  static ServerConfig Copy();
  // Replaces the process-wide record as a whole.
  static void Publish(const ServerConfig& config);

  // Offer the update: RE parsed, the crash's version strictly below updateVersion,
  // and the offer for everybody (2) or for the crash's account (1).
  bool NeedUpdate(const CBugReportInfo& crash) const;
  // Offer the assist tool: CT parsed and the offer for everybody or this account.
  bool NeedAssistTool(const CBugReportInfo& crash) const;
  // Store a full-dump request: FDUMP parsed and asked for everybody or this account.
  // *value gets fullDumpRegFlag once FDUMP was parsed. Logs its reason.
  bool NeedFullDumpFlag(const CBugReportInfo& crash, DWORD* value) const;
  // The same decisions over an explicit account and version, for tests.
  bool NeedUpdate(uint32_t uin, uint32_t appVersion) const;
  bool NeedAssistTool(uint32_t uin) const;
  bool NeedFullDumpFlag(uint32_t uin, DWORD* value) const;
};

// Fills `config` from the document `text` (NUL-terminated UTF-8 XML). Sections whose
// bit is already set in config.sectionMask are skipped. False (with its log line) for
// an empty text, a document without root element, or one beyond the parser's bounds.
bool ParseConfigInfo(ServerConfig& config, const char* text);
