// The first report's text from a loaded crash record, the acknowledgement over a
// table of replies (good, reordered, refused, broken at each layer) and thousands of
// mutated ones, and the full-dump request it stores.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "analysis/report_text.h"
#include "core/internal_mode.h"
#include "core/persistent_state.h"
#include "encoding/guarded_buffer.h"
#include "encoding/payload_codec.h"
#include "encoding/text_convert.h"
#include "protocol/cmd3_report.h"
#include "protocol/report_client.h"
#include "protocol/server_config.h"
#include "protocol_support.h"

namespace {

using protocol_test::Contains;
using protocol_test::FieldMap;
using protocol_test::Keys;
using protocol_test::LoadedRecord;
using protocol_test::LogMessagesSince;
using protocol_test::OwnLogMessages;
using protocol_test::SampleSettings;

std::string Encoded(const std::string& bytes) { return UrlEncodeBase64(bytes.data(), bytes.size()); }

// Only the document is encoded; nRet stays plain. Encoding keeps any & or = in the document from
// being taken for a pair separator.
std::string Inner(const std::string& nRet, const std::string& doc) {
  return "nRet=" + nRet + "&Config=" + Encoded(doc);
}

// The outer layer of a reply: the key in the clear, the inner pairs encrypted. ParseAck has to
// undo the layers in the opposite order: outer pairs, cipher, inner pairs, the encoding of Config,
// then XML.
std::string Ack(const std::string& key, const std::string& inner) {
  return "key=" + key + "&data=" + EncryptPayload(inner);
}

// Fills the process-wide report info that the texts are built from. The crash info is given in its
// encoded form and is expected in the report unchanged, and the hash is the one the full-dump test
// later asks about.
void CrashTexts() {
  CBugReportInfo& info = CBugReportInfo::Instance();
  info.SetCrashInfo("Q1JBU0g%3D");
  info.SetCrashModule("crashy.dll", "4660");
  info.SetCrashHash(L"0123456789ABCDEF0123456789ABCDEF");
}

std::string Decoded(const std::string& value) { return UrlDecodeBase64(value.data(), value.size()); }

TEST(BuildCmd3Text, FieldsInByteOrderWithTheirConditions) {
  {
    LoadedRecord record(SampleSettings(10007), 0x10001234);
    ASSERT_TRUE(record.loaded());
    CrashTexts();
    const std::string text = BuildCmd3Text();
    std::vector<std::string> keys = Keys(text);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;
    auto f = FieldMap(text);
    EXPECT_EQ(text.compare(0, 8, "AppName="), 0) << text;
    EXPECT_EQ(text.substr(text.size() - 23), "&UserAction=0&Version=3") << text;
    EXPECT_EQ(Decoded(f["AppName"]), "ProtoHost");
    EXPECT_EQ(f["AppVer"], "3120345");
    EXPECT_EQ(f["Cmd"], "3");
    EXPECT_EQ(f["CrashInfo"], "Q1JBU0g%3D");
    EXPECT_EQ(f["ErrAdd"], std::to_string(0x10001234));
    EXPECT_EQ(f["Ext1"], "0");
    EXPECT_EQ(f["Ext2"], "0");
    EXPECT_EQ(f.count("Ext3"), 0u);
    EXPECT_EQ(f.count("HostName"), 0u);
    EXPECT_EQ(f["LCID"], "2052");
    EXPECT_EQ(f["ModBaseAddr"], "4660");
    EXPECT_EQ(Decoded(f["ModuleName"]), "crashy.dll");
    EXPECT_EQ(f["ToolVer"], "4.0");
    EXPECT_EQ(f["UIN"], "10007");
    for (const char* k : {"MID", "OSID", "OSMajVer", "OSMinVer", "OSBuildNo"}) {
      EXPECT_FALSE(f[k].empty()) << k;
      EXPECT_EQ(f[k].find_first_not_of("0123456789"), std::string::npos) << k;
    }
  }
  {
    // An Ext3 whose UTF-8 form is over 512 bytes is cut at a character boundary.
    std::wstring ext3(300, L'\x4E2D');
    std::vector<uint8_t> ext = br_host::LayoutExtInfo(7, 8, ext3);
    LoadedRecord record(SampleSettings(), 0x401000, &ext);
    ASSERT_TRUE(record.loaded());
    CrashTexts();
    auto f = FieldMap(BuildCmd3Text());
    EXPECT_EQ(f["Ext1"], "7");
    EXPECT_EQ(f["Ext2"], "8");
    std::string cut = UrlDecodeBase64(f["Ext3"].data(), f["Ext3"].size());
    EXPECT_EQ(cut, WideToUtf8(std::wstring(170, L'\x4E2D')));
  }
  {
    LoadedRecord record(SampleSettings(), 0x401000);
    SetInternalMode(true);
    wchar_t user[260] = {};
    const bool known = br::GetSessionUserName(user);
    auto f = FieldMap(BuildCmd3Text());
    SetInternalMode(false);
    if (known) {
      EXPECT_EQ(Decoded(f["HostName"]), WideToUtf8(user));
    } else {
      EXPECT_EQ(f.count("HostName"), 0u);
    }
  }
}

// Names the crash brings cannot add a field of their own choosing: an "&" or "=" in
// the application or module name stays inside its value, byte for byte.
TEST(BuildCmd3Text, NamesCannotAddAField) {
  br_host::RecordSettings settings = SampleSettings(10007);
  settings.appName = L"Host&Cmd=9&UIN=1 \x4E2D";
  LoadedRecord record(settings, 0x401000);
  ASSERT_TRUE(record.loaded());
  CrashTexts();
  CBugReportInfo::Instance().SetCrashModule("a&UIN=1.dll=", "4660");
  const std::string text = BuildCmd3Text();
  std::vector<std::string> keys = Keys(text);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "UIN"), 1) << text;
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "Cmd"), 1) << text;
  auto f = FieldMap(text);
  EXPECT_EQ(f["UIN"], "10007");
  EXPECT_EQ(f["Cmd"], "3");
  EXPECT_EQ(Decoded(f["AppName"]), WideToUtf8(settings.appName));
  EXPECT_EQ(Decoded(f["ModuleName"]), "a&UIN=1.dll=");
}

// A configuration with recognisable values. A refused reply must leave all three as they are,
// while a reply that gets through replaces them.
ServerConfig Known() {
  ServerConfig c;
  c.nRet = 1;
  c.sectionMask = kSectionCT;
  c.assistFlag = 2;
  return c;
}

TEST(ParseAck, TableOfReplies) {
  const std::string fdump = "<C><FDUMP><FLAG>2</FLAG><REGFLAG>1</REGFLAG></FDUMP></C>";
  const std::string good = Inner("0", fdump);
  // A fixed seed gives the same noise in every run. It is then encoded properly, so that decoding
  // works and the failure comes from the missing inner pairs.
  std::mt19937 rng(5);
  std::string noise(300, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string reply;
    // Differs from `touched` in two rows: with an empty Config or one that is not XML, ParseAck
    // returns false, yet the nRet it read is already published and the sections are cleared.
    bool result;
    bool touched;  // whether the configuration was replaced
    int nRet;
    uint32_t mask;
    const wchar_t* logLine;
  } const cases[] = {
      {"usual", Ack("1", good), true, true, 0, kSectionFDUMP, nullptr},
      {"data first", "data=" + EncryptPayload(good) + "&key=1", true, true, 0, kSectionFDUMP, nullptr},
      {"names in other case", "KEY=1&Data=" + EncryptPayload(good), true, true, 0, kSectionFDUMP, nullptr},
      {"inner pairs reordered", Ack("1", "Config=" + Encoded(fdump) + "&nRet=2"), true, true, 2,
       kSectionFDUMP, nullptr},
      {"key 2", Ack("2", good), false, false, 0, 0, L"未知的CMD3 ACK key (2)"},
      {"one pair", "key=1", false, false, 0, 0, L"解析CMD3 ACK的key&data失败"},
      {"three pairs", Ack("1", good) + "&x=1", false, false, 0, 0, L"解析CMD3 ACK的key&data失败"},
      {"not Base64", "key=1&data=%%%%", false, false, 0, 0, L"解密服务器数据失败"},
      {"deciphers to garbage", "key=1&data=" + Encoded(noise), false, false, 0, 0,
       L"解析nRet&config失败"},
      {"empty config", Ack("1", "nRet=0&Config="), false, true, 0, 0, L"解析config失败"},
      {"config not XML", Ack("1", Inner("1", "just text")), false, true, 1, 0,
       L"ParseConfigInfo: root element is null!"},
      {"nRet with letters", Ack("1", Inner("1x", "<C/>")), true, true, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Published anew for each case, so that what one reply stored cannot pass for the result of
    // the next.
    ServerConfig::Publish(Known());
    // The log only grows, so its size now marks where this case's messages begin.
    size_t before = OwnLogMessages().size();
    EXPECT_EQ(ParseAck(c.reply), c.result);
    ServerConfig after = ServerConfig::Copy();
    if (c.touched) {
      EXPECT_EQ(after.nRet, c.nRet);
      EXPECT_EQ(after.sectionMask, c.mask);
    } else {
      // Checking only nRet would not do, as an accepted reply may also carry 1; the section mask
      // and the assist flag show that nothing was replaced.
      EXPECT_EQ(after.nRet, 1);
      EXPECT_EQ(after.sectionMask, kSectionCT);
      EXPECT_EQ(after.assistFlag, 2u);
    }
    if (c.logLine) {
      EXPECT_TRUE(Contains(LogMessagesSince(before), c.logLine));
    }
  }
  // The configuration is shared by the whole process, so the default is put back for the tests
  // that follow.
  ServerConfig::Publish(ServerConfig());
}

TEST(ParseAck, EmptyConfigStillAsksForTheDetails) {
  ServerConfig::Publish(ServerConfig());
  size_t before = OwnLogMessages().size();
  // The result is false because there is no document, but nRet=0 from the same reply must still be
  // stored, as the next check shows.
  EXPECT_FALSE(ParseAck(Ack("1", "nRet=0&Config=")));
  EXPECT_EQ(ServerConfig::Copy().nRet, 0);
  auto lines = LogMessagesSince(before);
  EXPECT_TRUE(Contains(lines, L"ParseConfigInfo: config information is empty!"));
  EXPECT_TRUE(Contains(lines, L"解析config失败"));
  ServerConfig::Publish(ServerConfig());
}

// Makes one to four random edits: overwrite a byte, insert a special character, erase up to 8
// bytes, copy in a piece of up to 63 bytes from the string itself, or cut the end off. It works on
// its own copy, so the caller's original stays whole for the next round.
std::string Mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  // Holds 16 characters, one of them an embedded NUL. sizeof also counts the closing NUL, so the
  // index below is taken modulo sizeof minus 1, which keeps the embedded one and leaves out the
  // terminator.
  const char specials[] = "&=%<>/\"'!?[]-\0 +";
  for (int i = 0; i < edits; ++i) {
    // May equal the length, which is a valid place to insert or cut. The overwrite and erase cases
    // need an existing byte and therefore test for it.
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, 1, specials[rng() % (sizeof(specials) - 1)]);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 3:
        // substr returns a separate string, so inserting a piece of the string into itself does
        // not disturb the source.
        s.insert(at, s.substr(rng() % (s.size() + 1), rng() % 64));
        break;
      default:
        // The position never exceeds the length, so this shortens the string or leaves it alone,
        // and never pads it.
        s.resize(at);
        break;
    }
  }
  return s;
}

TEST(ParseAck, ThousandsOfMutatedAcknowledgementsAreSurvived) {
  const std::string doc =
      "<C><LC><F><FN>net</FN><CT>5</CT><DLL>a.dll</DLL></F></LC><RE><FLAG>1</FLAG><VER>9</VER>"
      "<MSG>m</MSG><UIN>7</UIN></RE><PL/><CT><FLAG>2</FLAG></CT><FDUMP><FLAG>1</FLAG>"
      "<REGFLAG>2</REGFLAG><UIN>7</UIN></FDUMP></C>";
  const std::string inner = Inner("0", doc);
  const std::string ack = Ack("1", inner);
  // The constant seed makes a failing round come back at the same `i` in the next run.
  std::mt19937 rng(20261224);
  br_test::GuardedBuffer guard;
  ASSERT_TRUE(guard.ok());
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string reply;
    // The rounds rotate over three layers, 1000 each. Edits to the finished reply mostly break the
    // cipher or the outer pairs, so the inner layers are damaged before encryption to get past
    // those.
    switch (i % 3) {
      case 0:  // bytes of the reply itself
        reply = Mutate(ack, rng);
        break;
      case 1:  // the deciphered pairs
        reply = Ack("1", Mutate(inner, rng));
        break;
      default: {  // the document; also straight into the parser, ending at a guard page
        std::string mutated = Mutate(doc, rng);
        reply = Ack("1", Inner("0", mutated));
        // Going through c_str cuts the text at the first NUL a mutation put in, so that the only
        // terminator is the one added below, on the last byte before the guard page. A parser
        // reading past it faults at once.
        std::string text(mutated.c_str());
        ServerConfig config;
        ParseConfigInfo(config, guard.Place(text + '\0'));
        break;
      }
    }
    if (ParseAck(reply)) ++accepted;
    ServerConfig copy = ServerConfig::Copy();
    // Holds after refused replies too: whatever a server sends, the stored filters stay at 16 or
    // fewer and each count within 1 to 999.
    EXPECT_LE(copy.logFilters.size(), 16u);
    for (const LogFilter& f : copy.logFilters) EXPECT_TRUE(f.logCount >= 1 && f.logCount <= 999);
  }
  // Guards the test itself: if every reply were refused, the deeper parsing would hardly have been
  // exercised.
  EXPECT_GT(accepted, 0);
  ServerConfig::Publish(ServerConfig());
}

TEST(SetFDumpFlag, StoresTheRequestTheServerMade) {
  br_host::RecordSettings s = SampleSettings(10007);
  // The process id gives this run a registry key of its own, so requests stored by other runs
  // cannot affect the checks.
  s.appName = L"ProtoFDump" + std::to_wstring(GetCurrentProcessId());
  LoadedRecord record(s, 0x401000);
  ASSERT_TRUE(record.loaded());
  CrashTexts();
  ServerConfig::Publish(ServerConfig());
  size_t before = OwnLogMessages().size();
  EXPECT_FALSE(SetFDumpFlag());
  EXPECT_TRUE(Contains(LogMessagesSince(before), L"SetFDumpFlag - No need to set FDump flag!"));
  EXPECT_FALSE(NeedFullDump(L"0123456789ABCDEF0123456789ABCDEF", s.appName));

  ServerConfig config;
  ASSERT_TRUE(ParseConfigInfo(config, "<C><FDUMP><FLAG>1</FLAG><REGFLAG>1</REGFLAG><UIN>10007</UIN></FDUMP></C>"));
  ServerConfig::Publish(config);
  EXPECT_TRUE(SetFDumpFlag());
  // The stored request belongs to the hash set by CrashTexts; the next line differs from it in the
  // first four digits only and must not match.
  EXPECT_TRUE(NeedFullDump(L"0123456789ABCDEF0123456789ABCDEF", s.appName));
  EXPECT_FALSE(NeedFullDump(L"FFFF456789ABCDEF0123456789ABCDEF", s.appName));
  // Clears the request and then deletes the key made for this run, so that nothing stays behind in
  // the user's registry.
  SetFullDumpRequest(0, L"", s.appName);
  RegDeleteKeyW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(s.appName).c_str());
  ServerConfig::Publish(ServerConfig());
}

TEST(SendCMD3, WithoutAServerUrlNothingIsSentAndNoAcknowledgementComes) {
  LoadedRecord record(SampleSettings(), 0x401000);
  CrashTexts();
  ReportClient& client = ReportClient::Instance();
  // Set beforehand to show that SendCMD3 clears an acknowledgement left from an earlier send, even
  // when it fails before sending anything.
  client.ackReceived = 1;
  size_t before = OwnLogMessages().size();
  // This test program has no BR_SERVER_URL of its own, so the URL is empty.
  EXPECT_FALSE(client.SendCMD3(1));
  EXPECT_EQ(client.ackReceived.load(), 0);
  auto lines = LogMessagesSince(before);
  EXPECT_TRUE(Contains(lines, L"SendCMD3: KEY=1"));
  EXPECT_TRUE(Contains(lines, L"打开BR服务器连接(url=)失败"));
  EXPECT_TRUE(Contains(lines, L"在发送CMD3的时候选择BR服务器失败"));
}

}  // namespace
