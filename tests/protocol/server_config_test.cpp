// The server's configuration document: sections, repeats, the bit rules and the
// bounds on hostile documents; the three decisions; copies taken while published.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <string>

#include "protocol/server_config.h"
#include "protocol_support.h"

namespace {

// One table row: a document, the return value expected from ParseConfigInfo and the sectionMask it
// should leave behind.
struct DocCase {
  const char* name;
  std::string doc;
  bool result;
  uint32_t mask;
};

// Parses into a fresh configuration, so no section counts as already set. The configuration comes
// back even when parsing fails, which lets a test check what a refused document left in it.
ServerConfig Parse(const std::string& doc, bool* result = nullptr) {
  ServerConfig config;
  bool ok = ParseConfigInfo(config, doc.c_str());
  if (result) *result = ok;
  return config;
}

// The return value only tells whether a root element was found, not whether anything was offered:
// "<C/>" gives true with mask 0. A document that breaks off later still gives true and keeps the
// sections read so far.
TEST(ParseConfigInfo, SectionBitsOverATableOfDocuments) {
  // The rows with a single section or a pair show how the masks add up: RE alone gives 0x02, RE
  // with CT 0x0A, LC with FDUMP 0x11. All of them together give 0x0A | 0x11 = 0x1B, and PL adds no
  // bit.
  const DocCase cases[] = {
      {"empty", "", false, 0},
      {"not xml", "nRet=0", false, 0},
      {"no root element", "<?xml version=\"1.0\"?><!-- nothing -->", false, 0},
      {"root only", "<C/>", true, 0},
      {"every section",
       "<C><LC><F><FN>net</FN><CT>5</CT></F></LC><RE><FLAG>2</FLAG></RE><PL/>"
       "<CT><FLAG>1</FLAG></CT><FDUMP><FLAG>2</FLAG></FDUMP></C>",
       true, 0x1B},
      {"any root name, any order", "<x><FDUMP><FLAG>1</FLAG></FDUMP><LC><a><FN>n</FN><CT>1</CT></a></LC></x>",
       true, 0x11},
      {"flag 0 and 3 offer nothing", "<C><RE><FLAG>0</FLAG></RE><CT><FLAG>3</FLAG></CT></C>", true, 0},
      {"section names are case-sensitive", "<C><re><FLAG>2</FLAG></re><Lc/></C>", true, 0},
      {"LC without a surviving filter", "<C><LC><F><FN>n</FN><CT>0</CT></F><F><CT>3</CT></F></LC></C>",
       true, 0},
      {"PL is accepted and never set", "<C><PL><FLAG>2</FLAG></PL></C>", true, 0},
      {"broken after a section: used as far as read",
       "<C><RE><FLAG>2</FLAG></RE><CT><FLAG>2</FLAG></CT></C", true, 0x0A},
      {"broken inside a section", "<C><RE><FLAG>2</FLAG></RE><CT><FLAG>2</FL", true, 0x0A},
      {"numbers with letters count by their digits", "<C><RE><FLAG>2abc</FLAG></RE></C>", true, 0x02},
      {"a flag beyond 32 bits is no offer", "<C><RE><FLAG>99999999999</FLAG></RE></C>", true, 0},
      {"element without text is ignored", "<C><CT><FLAG/><FLAG></FLAG></CT></C>", true, 0},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected value, so a match can only come from Parse having
    // written it.
    bool result = !c.result;
    ServerConfig config = Parse(c.doc, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(config.sectionMask, c.mask);
  }
}

// Five filters go in and three come out: the one with count 0 and the one without a name are
// dropped. The names of the filter elements (A to E) do not matter, and an unknown child such as
// Other is ignored.
TEST(ParseConfigInfo, LogFilters) {
  ServerConfig config = Parse(
      "<C><LC>"
      "<A><FN>net</FN><CT>5000</CT><DLL>a.dll</DLL><DLL>b.dll</DLL><HID>H1</HID>"
      "<ADDR>0040100A</ADDR><Other>x</Other></A>"
      "<B><FN>first</FN><FN>ui</FN><CT>7</CT><CT>12</CT></B>"
      "<C><FN>zero</FN><CT>0</CT></C>"
      "<D><CT>3</CT></D>"
      "<E><FN>t</FN><CT>1000</CT></E>"
      "</LC></C>");
  EXPECT_EQ(config.sectionMask, kSectionLC);
  ASSERT_EQ(config.logFilters.size(), 3u);
  const LogFilter& a = config.logFilters[0];
  EXPECT_EQ(a.name, "net");
  // Counts are capped at 999: 5000 becomes 999 here, and 1000 does too in the last filter.
  EXPECT_EQ(a.logCount, 999u);
  EXPECT_EQ(a.modules, (std::vector<std::string>{"a.dll", "b.dll"}));
  EXPECT_EQ(a.crashInfos, (std::vector<std::string>{"H1"}));
  EXPECT_EQ(a.errorAddresses, (std::vector<std::string>{"0040100A"}));
  EXPECT_EQ(config.logFilters[1].name, "ui");  // last one wins
  EXPECT_EQ(config.logFilters[1].logCount, 12u);
  // Index 2 is element E, because C and D were dropped and the survivors keep document order.
  EXPECT_EQ(config.logFilters[2].logCount, 999u);
}

TEST(ParseConfigInfo, RepeatedSections) {
  // The first RE with an offer wins; one without an offer is replaced by the next.
  ServerConfig taken = Parse(
      "<C><RE><FLAG>1</FLAG><VER>5</VER><UIN>7</UIN></RE><RE><FLAG>2</FLAG><VER>9</VER></RE></C>");
  // Flag 1 with an account listed is an offer, so the second RE is skipped as a whole and its
  // version 9 never replaces 5.
  EXPECT_EQ(taken.updateFlag, 1u);
  EXPECT_EQ(taken.updateVersion, 5u);
  ServerConfig replaced = Parse(
      "<C><RE><FLAG>0</FLAG><VER>5</VER><MSG>old</MSG><UIN>7</UIN></RE>"
      "<RE><FLAG>2</FLAG><VER>9</VER><LINK>http://l/</LINK></RE></C>");
  EXPECT_EQ(replaced.sectionMask, kSectionRE);
  EXPECT_EQ(replaced.updateFlag, 2u);
  EXPECT_EQ(replaced.updateVersion, 9u);
  // The second RE has neither MSG nor UIN. Empty values here show that the first section's fields
  // are cleared, not merged with those of its successor.
  EXPECT_EQ(replaced.updateMessage, "");
  EXPECT_TRUE(replaced.updateUins.empty());
  EXPECT_EQ(replaced.updateLink, "http://l/");
  // Without an offer the texts stay for the dialog.
  ServerConfig linkOnly = Parse(
      "<C><RE><FLAG>0</FLAG><MSG>m</MSG><CHKMSG>c</CHKMSG><LINK>http://l/</LINK></RE></C>");
  EXPECT_EQ(linkOnly.sectionMask, 0u);
  EXPECT_EQ(linkOnly.updateMessage, "m");
  EXPECT_EQ(linkOnly.updateCheckText, "c");
  EXPECT_EQ(linkOnly.updateLink, "http://l/");
  // A second LC after a usable one is skipped.
  ServerConfig lc = Parse(
      "<C><LC><F><FN>a</FN><CT>1</CT></F></LC><LC><F><FN>b</FN><CT>1</CT></F></LC></C>");
  ASSERT_EQ(lc.logFilters.size(), 1u);
  EXPECT_EQ(lc.logFilters[0].name, "a");
}

// FDUMP gets 5000 distinct accounts, 100000 to 104999, plus "77x", which is read as 77, so 5001
// are expected. The message must come through as the same UTF-8 bytes.
TEST(ParseConfigInfo, ThousandsOfAccountsAndUtf8Texts) {
  std::string doc = "<C><FDUMP><FLAG>1</FLAG><REGFLAG>1</REGFLAG>";
  for (int i = 0; i < 5000; ++i) doc += "<UIN>" + std::to_string(100000 + i) + "</UIN>";
  doc += "<UIN>77x</UIN></FDUMP><RE><FLAG>2</FLAG><MSG>\xE6\x9B\xB4\xE6\x96\xB0</MSG></RE></C>";
  ServerConfig config = Parse(doc);
  EXPECT_EQ(config.sectionMask, kSectionFDUMP | kSectionRE);
  EXPECT_EQ(config.fullDumpUins.size(), 5001u);
  EXPECT_EQ(config.fullDumpUins.count(77), 1u);
  EXPECT_EQ(config.updateMessage, "\xE6\x9B\xB4\xE6\x96\xB0");
}

// A merely unfinished document is accepted as far as it was read, so false here means the document
// was refused for its depth or size, not for its missing end tags.
TEST(ParseConfigInfo, HostileDocumentsAreRefusedBeforeTheParser) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  bool result = true;
  Parse(deep, &result);
  EXPECT_FALSE(result);
  // Quoted ">" and "/>" do not hide the nesting.
  std::string hidden = "<C>";
  // A scan that took the quoted "/>" for the end of an empty element would see no nesting here at
  // all.
  for (int i = 0; i < 100000; ++i) hidden += "<a b=\"/>\">";
  result = true;
  Parse(hidden, &result);
  EXPECT_FALSE(result);
  std::string huge = "<C><RE><MSG>" + std::string(2 * 1024 * 1024, 'm') + "</MSG></RE></C>";
  result = true;
  ServerConfig config = Parse(huge, &result);
  EXPECT_FALSE(result);
  // The oversized text is not cut to fit: nothing of it reaches the configuration.
  EXPECT_EQ(config.updateMessage, "");
  // Moderate nesting, comments and CDATA are normal documents.
  std::string fine = "<C><!-- <a><a><a> --><![CDATA[<b><b>]]>";
  // The 30 levels are closed again before CT, so CT is a direct child of the root and has to be
  // found there.
  for (int i = 0; i < 30; ++i) fine += "<x>";
  for (int i = 0; i < 30; ++i) fine += "</x>";
  fine += "<CT><FLAG>2</FLAG></CT></C>";
  EXPECT_EQ(Parse(fine, &result).sectionMask, kSectionCT);
  EXPECT_TRUE(result);
}

// The mask passed in decides what is still open: with the CT bit set beforehand, FLAG 0 from the
// document must not overwrite assistFlag 2. The call still returns true.
TEST(ParseConfigInfo, SectionsAlreadySetAreSkipped) {
  ServerConfig config;
  config.sectionMask = kSectionCT;
  config.assistFlag = 2;
  ASSERT_TRUE(ParseConfigInfo(config, "<C><CT><FLAG>0</FLAG></CT></C>"));
  EXPECT_EQ(config.assistFlag, 2u);
}

// Flag 2 applies to every account, flag 1 only to those listed. An update also needs a strictly
// higher version: 101 against 100 is offered, 100 against 100 is not.
TEST(ServerConfigDecisions, Table) {
  struct Case {
    const char* doc;
    uint32_t uin;
    uint32_t version;
    bool update, assist, fullDump;
    DWORD regValue;  // 0xFFFF: left untouched
  } const cases[] = {
      {"<C/>", 7, 100, false, false, false, 0xFFFF},
      {"<C><RE><FLAG>2</FLAG><VER>101</VER></RE></C>", 7, 100, true, false, false, 0xFFFF},
      {"<C><RE><FLAG>2</FLAG><VER>100</VER></RE></C>", 7, 100, false, false, false, 0xFFFF},
      {"<C><RE><FLAG>1</FLAG><VER>101</VER><UIN>7</UIN></RE></C>", 7, 100, true, false, false, 0xFFFF},
      {"<C><RE><FLAG>1</FLAG><VER>101</VER><UIN>8</UIN></RE></C>", 7, 100, false, false, false, 0xFFFF},
      {"<C><CT><FLAG>2</FLAG></CT></C>", 7, 100, false, true, false, 0xFFFF},
      {"<C><CT><FLAG>1</FLAG><UIN>7</UIN></CT></C>", 7, 100, false, true, false, 0xFFFF},
      {"<C><CT><FLAG>1</FLAG><UIN>7</UIN></CT></C>", 8, 100, false, false, false, 0xFFFF},
      {"<C><FDUMP><FLAG>2</FLAG><REGFLAG>1</REGFLAG></FDUMP></C>", 7, 100, false, false, true, 1},
      {"<C><FDUMP><FLAG>1</FLAG><REGFLAG>2</REGFLAG><UIN>7</UIN></FDUMP></C>", 7, 100, false, false, true, 2},
      {"<C><FDUMP><FLAG>1</FLAG><REGFLAG>2</REGFLAG><UIN>7</UIN></FDUMP></C>", 8, 100, false, false, false, 2},
      {"<C><FDUMP><FLAG>0</FLAG><REGFLAG>2</REGFLAG></FDUMP></C>", 7, 100, false, false, false, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    ServerConfig config = Parse(c.doc);
    EXPECT_EQ(config.NeedUpdate(c.uin, c.version), c.update);
    EXPECT_EQ(config.NeedAssistTool(c.uin), c.assist);
    // The marker shows whether the call wrote a value. It is written whenever FDUMP makes an
    // offer, even to an unlisted account: uin 8 gets false but still value 2. With flag 0 the
    // marker stays.
    DWORD value = 0xFFFF;
    EXPECT_EQ(config.NeedFullDumpFlag(c.uin, &value), c.fullDump);
    EXPECT_EQ(value, c.regValue);
  }
}

// The overloads taking the crash context must find account and version there themselves. Each
// section uses flag 1 and lists only 4242, so a wrong account would fail all three decisions.
TEST(ServerConfigDecisions, ReadTheCrashContext) {
  protocol_test::LoadedRecord record(protocol_test::SampleSettings(4242), 0x401000);
  ASSERT_TRUE(record.loaded());
  CBugReportInfo& crash = CBugReportInfo::Instance();
  const uint32_t version = crash.GetAppVersion();
  // One above the record's own version is the smallest number that counts as newer.
  ServerConfig config = Parse("<C><RE><FLAG>1</FLAG><VER>" + std::to_string(version + 1) +
                              "</VER><UIN>4242</UIN></RE><CT><FLAG>1</FLAG><UIN>4242</UIN></CT>"
                              "<FDUMP><FLAG>1</FLAG><REGFLAG>1</REGFLAG><UIN>4242</UIN></FDUMP></C>");
  EXPECT_TRUE(config.NeedUpdate(crash));
  EXPECT_TRUE(config.NeedAssistTool(crash));
  DWORD value = 0;
  EXPECT_TRUE(config.NeedFullDumpFlag(crash, &value));
  EXPECT_EQ(value, 1u);
}

// The writer alternates between two configurations that differ in both nRet and the filter list,
// so a copy mixing the two can be recognised.
TEST(ServerConfig, CopiesTakenWhilePublishingAreWhole) {
  ServerConfig full;
  full.nRet = 0;
  full.sectionMask = kSectionLC;
  for (int i = 0; i < 200; ++i) full.logFilters.push_back(LogFilter{"f" + std::to_string(i), 1, {}, {}, {}});
  const ServerConfig empty;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) ServerConfig::Publish(i % 2 ? full : empty);
    done = true;
  });
  int torn = 0;
  while (!done) {
    ServerConfig copy = ServerConfig::Copy();
    // nRet tells which configuration the copy should be: 0 belongs with 200 filters, anything else
    // with none. This relies on a default ServerConfig having an nRet other than 0.
    if (copy.nRet == 0 ? copy.logFilters.size() != 200 : !copy.logFilters.empty()) ++torn;
  }
  // The thread uses this function's locals by reference, so it has to end before they go away.
  writer.join();
  EXPECT_EQ(torn, 0);
  // The writer's last round, i = 1999, publishes the full configuration. Publishing a default one
  // keeps it from leaking into later tests in this process.
  ServerConfig::Publish(ServerConfig());
}

}  // namespace
