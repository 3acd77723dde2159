// The user-action report: which accounts take part, and its text.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "identity/mid_generator.h"
#include "protocol/cmd5_report.h"
#include "protocol/report_client.h"
#include "protocol_support.h"

namespace {

using protocol_test::LoadedRecord;
using protocol_test::SampleSettings;

// The rows fit a rule on the last decimal digit: 7, 17 and 4294967287 end in 7, while 70 merely
// contains one. As a signed 32-bit value 4294967287 is -9, so a signed remainder by ten would miss
// that row.
TEST(Cmd5Sampling, OneAccountInTen) {
  struct Case {
    uint32_t uin;
    bool sampled;
  } const cases[] = {{7, true}, {17, true}, {4294967287u, true}, {8, false}, {0, false},
                     {70, false}, {4294967295u, false}};
  for (const Case& c : cases) EXPECT_EQ(IsCmd5Sampled(c.uin), c.sampled) << c.uin;
}

TEST(BuildCmd5Text, FieldsInByteOrder) {
  LoadedRecord record(SampleSettings(10007), 0x401000);
  ASSERT_TRUE(record.loaded());
  const std::string mid = std::to_string(br::CMIDGenerator::Instance().Generate());
  // The application's name comes encoded, as in the other messages ("ProtoHost").
  const std::string head = "AppName=UHJvdG9Ib3N0&AppVer=3120345&Cmd=5&MID=" + mid +
                           "&ToolVer=4.0&UIN=10007";
  struct Case {
    int value;
    std::string text;
  } const cases[] = {
      {kNoUserAction, head + "&Version=3"},
      {0, head + "&UserAction1=0&Version=3"},
      {1, head + "&UserAction1=1&Version=3"},
      {-2, head + "&UserAction1=-2&Version=3"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildCmd5Text(c.value), c.text) << c.value;
}

// 10008 ends in 8, so it is not sampled. The call still returns 1, so that result alone does not
// prove a report went out.
TEST(SendCMD5, AccountsNotSampledSendNothing) {
  LoadedRecord record(SampleSettings(10008), 0x401000);
  size_t before = protocol_test::OwnLogMessages().size();
  EXPECT_EQ(SendCMD5(ReportClient::Instance(), 1), 1);
  EXPECT_TRUE(protocol_test::LogMessagesSince(before).empty());
}

}  // namespace
