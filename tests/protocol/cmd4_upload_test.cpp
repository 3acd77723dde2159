// The detail upload's text (fields, cuts, the full dump's title, the package and its
// fallback to the small dump) and the rules that skip the upload.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/report_files.h"
#include "encoding/payload_codec.h"
#include "encoding/text_convert.h"
#include "protocol/cmd4_upload.h"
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

std::string Decoded(const std::string& value) { return UrlDecodeBase64(value.data(), value.size()); }

// GoogleTest builds a new fixture for each test, so each starts with a freshly loaded record and
// the same crash texts. The report info and the server configuration are process-wide and have to
// be set or reset here.
class Cmd4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(record_.loaded());
    CBugReportInfo& info = CBugReportInfo::Instance();
    info.SetCrashInfo("Q1JBU0g%3D");
    info.SetCrashModule("crashy.dll", "4660");
    info.SetBugText(L"report \x62A5\x544A text\r\n");
  }
  // Runs even after a failed assertion. A full dump left on disk would put a title into the next
  // test's description and count as something worth sending.
  void TearDown() override {
    DeleteFileW(GetDumpFileName(kDumpTypeFull).c_str());
    ServerConfig::Publish(ServerConfig());
  }
  // Stands in as the package source where no details are wanted, and fails the test if it is
  // called at all.
  static std::string NoPackage(DWORD) {
    ADD_FAILURE() << "package asked for without details";
    return "";
  }
  LoadedRecord record_{SampleSettings(10007), 0x10001234};
};

TEST_F(Cmd4Test, FieldsAndCuts) {
  const std::wstring longText(200, L'\x4E2D');  // 600 bytes of UTF-8
  // 17 characters are 51 bytes, one over the 50 allowed for the account, so exactly one character
  // has to go.
  std::string text = BuildCmd4Text(longText, std::wstring(17, L'\x4E2D'), false, NoPackage);
  std::vector<std::string> keys = Keys(text);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;
  // The exact list also proves that no detail field slips in when details are off.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "Account", "AppName", "AppVer", "Cmd", "CrashInfo", "ErrAdd", "LCID", "MID",
                      "ModBaseAddr", "ModuleName", "OSBuildNo", "OSID", "OSMajVer", "OSMinVer",
                      "ToolVer", "UIN", "UserAction", "UserDescription", "Version"}));
  auto f = FieldMap(text);
  EXPECT_EQ(f["Cmd"], "4");
  EXPECT_EQ(f["UserAction"], "0");
  EXPECT_EQ(f["ErrAdd"], std::to_string(0x10001234));
  // The 600 bytes come back as 170 whole characters, 510 bytes.
  EXPECT_EQ(Decoded(f["UserDescription"]), WideToUtf8(std::wstring(170, L'\x4E2D')));
  EXPECT_EQ(Decoded(f["Account"]), WideToUtf8(std::wstring(16, L'\x4E2D')));  // 48 of 50 bytes
}

TEST_F(Cmd4Test, FullDumpTitleLeadsTheDescription) {
  const std::wstring fullDump = GetDumpFileName(kDumpTypeFull);
  ASSERT_TRUE(br_test::WriteFileBytes(fullDump, "MDMP"));
  size_t slash = fullDump.rfind(L'\\');
  // The title is the file name without folder and extension. For "C:\x\name.dmp" the last
  // backslash is at 4 and the dot at 9, so 9 - 4 - 1 = 4 characters are taken: "name".
  std::wstring title = fullDump.substr(slash + 1, fullDump.rfind(L'.') - slash - 1);
  auto f = FieldMap(BuildCmd4Text(L"", L"", false, NoPackage));
  EXPECT_EQ(Decoded(f["UserDescription"]), WideToUtf8(L"[" + title + L"]"));
  f = FieldMap(BuildCmd4Text(L"it broke", L"", false, NoPackage));
  EXPECT_EQ(Decoded(f["UserDescription"]), WideToUtf8(L"[" + title + L"]it broke"));
  EXPECT_EQ(f.count("Account"), 0u);
}

TEST_F(Cmd4Test, DetailsAndThePackageRule) {
  // The limit is inclusive: a mid dump of exactly the maximum is sent, and one byte more falls
  // back to the mini dump, which has no limit of its own. The last row shows that a missing mid
  // dump is not replaced: the mini dump is there, but no detail2 is sent.
  struct Case {
    size_t midBytes;
    size_t miniBytes;
    DWORD expectedKind;  // 0: no detail2
  } const cases[] = {
      {1000, 10, kDumpTypeMid},
      {kMaxMidDumpPackageBytes, 10, kDumpTypeMid},
      {kMaxMidDumpPackageBytes + 1, 10, kDumpTypeMini},
      {kMaxMidDumpPackageBytes + 1, 300000, kDumpTypeMini},  // whatever its length
      {kMaxMidDumpPackageBytes + 1, 0, 0},
      {0, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.midBytes);
    // Records which kinds were requested and in what order; the mid dump must come first.
    std::vector<DWORD> asked;
    auto source = [&](DWORD kind) {
      asked.push_back(kind);
      // Each package is filled with its own kind as the byte value, so the decoded detail2 shows
      // which dump it came from as well as its size.
      return std::string(kind == kDumpTypeMid ? c.midBytes : c.miniBytes, static_cast<char>(kind));
    };
    auto f = FieldMap(BuildCmd4Text(L"", L"", true, source));
    EXPECT_EQ(Decoded(f["detail1"]), WideToUtf8(L"report \x62A5\x544A text\r\n"));
    if (c.expectedKind == 0) {
      EXPECT_EQ(f.count("detail2"), 0u);
    } else {
      std::string package = Decoded(f["detail2"]);
      EXPECT_EQ(package.size(), c.expectedKind == kDumpTypeMid ? c.midBytes : c.miniBytes);
      EXPECT_EQ(package[0], static_cast<char>(c.expectedKind));
    }
    EXPECT_EQ(asked.front(), kDumpTypeMid);
  }
  // detail1 is there, empty, when the report text is.
  CBugReportInfo::Instance().SetBugText(L"");
  std::string text = BuildCmd4Text(L"", L"", true, [](DWORD) { return std::string(); });
  // Searched in the raw text, because the map lookup below gives an empty value for a missing
  // field as well.
  EXPECT_NE(text.find("&detail1="), std::string::npos);
  EXPECT_EQ(FieldMap(text)["detail1"], "");
}

TEST_F(Cmd4Test, SkippedWithoutAcknowledgementOrValue) {
  ReportClient& client = ReportClient::Instance();
  struct Case {
    int nRet;
    const wchar_t* description;
    // The record belongs to UIN 10007, so that same account adds nothing new and the upload is
    // skipped, while 10008 differs and counts as a reason to send.
    const wchar_t* account;
    bool details;
    bool fullDump;
    // A skipped upload gives 1, as there was nothing to do; 0 means an upload was due but no
    // server could be chosen.
    int result;
    const wchar_t* logLine;
  } const cases[] = {
      {-1, L"it broke", L"", true, false, 1, L"CMD3出错，无需发送CMD4"},
      {2, L"it broke", L"", true, false, 1, L"CMD3出错，无需发送CMD4"},
      {1, L"", L"", false, false, 1, L"无有价值信息，无需发送CMD4"},
      {1, L"", L"10007", false, false, 1, L"无有价值信息，无需发送CMD4"},
      // Anything of value goes to the (here missing) server URL.
      {1, L"", L"10008", false, false, 0, L"在发送CMD4的时候选择BR服务器失败"},
      {1, L"it broke", L"", false, false, 0, L"在发送CMD4的时候选择BR服务器失败"},
      {1, L"", L"", false, true, 0, L"在发送CMD4的时候选择BR服务器失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nRet);
    SCOPED_TRACE(br_test::Narrow(c.description) + "|" + br_test::Narrow(c.account));
    ServerConfig config;
    config.nRet = c.nRet;
    ServerConfig::Publish(config);
    if (c.fullDump) {
      ASSERT_TRUE(br_test::WriteFileBytes(GetDumpFileName(kDumpTypeFull), "MDMP"));
    }
    size_t before = OwnLogMessages().size();
    EXPECT_EQ(SendCMD4(client, c.description, c.account, c.details), c.result);
    EXPECT_TRUE(Contains(LogMessagesSince(before), c.logLine));
    // Deleted in every round, or the dump written for one row would give the following ones
    // something of value to send.
    DeleteFileW(GetDumpFileName(kDumpTypeFull).c_str());
  }
}

}  // namespace
