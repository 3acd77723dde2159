// This run's first report between its three threads: an answer that comes while the
// detail upload is being kept beside it still settles the upload; the user's decision
// reaches a file written after it; a kept report stays locked against other runs.
#include <gtest/gtest.h>

#include <thread>

#include "base/scoped_handle.h"
#include "encoding/payload_codec.h"
#include "protocol/first_report_state.h"
#include "protocol/outbox.h"
#include "protocol/outbox_delivery.h"
#include "protocol/report_client.h"
#include "support/test_util.h"

namespace {

constexpr OutboxLimits kLimits = {20, 50u << 20, 30, 10};

class FirstReportStateTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = br_test::MakeTempSubdir(L"first_report"); }
  void TearDown() override { br_test::RemoveTree(dir_); }
  std::wstring dir_;
};

TEST_F(FirstReportStateTest, AnAnswerArrivingWhileTheUploadIsKeptStillSettlesTheUpload) {
  Outbox outbox(dir_, kLimits);
  FirstReportState state;
  state.Begin(/*holdUntilConsent=*/false);
  OutboxMessage first;
  ASSERT_TRUE(outbox.Add(3, 1, WholeText("Cmd=3"), false, &first));
  state.Written(outbox, first.path);
  // Delivered, and the answer asks for no details: a kept upload must go.
  Delivery answered;
  answered.result = DeliveryResult::kDelivered;
  answered.opened = answered.sent = true;
  answered.status = 200;
  br::ScopedKernelHandle settling(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread firstReportThread;
  state.WithUnanswered(30000, [&](const std::wstring& path) {
    ASSERT_EQ(path, first.path);
    firstReportThread = std::thread([&] {
      SetEvent(settling.get());
      state.Answered(outbox, answered);
      state.Settle(answered);
    });
    ASSERT_EQ(WaitForSingleObject(settling.get(), 30000), WAIT_OBJECT_0) << "the first report's thread";
    ASSERT_TRUE(outbox.AddFollowUp(Outbox::StemOf(path), 4, 1, WholeText("Cmd=4")));
  });
  firstReportThread.join();
  EXPECT_FALSE(br_test::FileExists(outbox.FollowUpPath(first.path)))
      << "an upload kept beside a report already settled would never go";
  state.WithUnanswered(0, [&](const std::wstring& path) { EXPECT_TRUE(path.empty()); });
}

TEST_F(FirstReportStateTest, AnAnswerAskingForTheDetailsQueuesTheUploadBeforeTheReportGoes) {
  Outbox outbox(dir_, kLimits);
  FirstReportState state;
  state.Begin(false);
  OutboxMessage first;
  ASSERT_TRUE(outbox.Add(3, 1, WholeText("Cmd=3"), false, &first));
  state.Written(outbox, first.path);
  state.WithUnanswered(0, [&](const std::wstring& path) {
    ASSERT_TRUE(outbox.AddFollowUp(Outbox::StemOf(path), 4, 1, WholeText("Cmd=4")));
  });
  Delivery answered;
  answered.result = DeliveryResult::kDelivered;
  answered.opened = answered.sent = true;
  answered.status = 200;
  answered.reply = "key=1&data=" + EncryptPayload("nRet=0&Config=PEMvPg%3D%3D");
  state.Answered(outbox, answered);
  // The report's file still stands; the upload already waits under a name of its own,
  // so another run's scan at this moment leaves it alone.
  EXPECT_TRUE(br_test::FileExists(first.path));
  EXPECT_FALSE(br_test::FileExists(outbox.FollowUpPath(first.path)));
  ASSERT_FALSE(answered.followUpPath.empty());
  EXPECT_NE(Outbox::StemOf(answered.followUpPath), Outbox::StemOf(first.path));
  outbox.Remove(&first);
  OutboxMessage upload;
  ASSERT_TRUE(Outbox(dir_, kLimits).Open(answered.followUpPath, &upload));
  EXPECT_EQ(upload.header.cmd, 4u);
}

TEST_F(FirstReportStateTest, TheUploadWaitsForTheFirstReportsFile) {
  Outbox outbox(dir_, kLimits);
  FirstReportState state;
  state.Begin(false);
  OutboxMessage first;
  ASSERT_TRUE(outbox.Add(3, 1, WholeText("Cmd=3"), false, &first));
  std::thread writer([&] { state.Written(outbox, first.path); });
  std::wstring seen;
  state.WithUnanswered(60000, [&](const std::wstring& path) { seen = path; });
  writer.join();
  EXPECT_EQ(seen, first.path);
}

TEST_F(FirstReportStateTest, ADecisionMadeBeforeTheFileExistsReachesIt) {
  for (bool agreed : {true, false}) {
    Outbox outbox(dir_, kLimits);
    FirstReportState state;
    state.Begin(/*holdUntilConsent=*/true);
    state.Consent(outbox, agreed);
    OutboxMessage held;
    ASSERT_TRUE(outbox.Add(3, 1, WholeText("Cmd=3"), state.HoldUntilConsent(), &held));
    state.Written(outbox, held.path);
    held.file.reset();
    EXPECT_FALSE(br_test::FileExists(held.path)) << agreed;
    std::vector<std::wstring> pending = outbox.Pending();
    EXPECT_EQ(pending.size(), agreed ? 1u : 0u);
    for (const std::wstring& path : pending) outbox.RemoveFile(path, L"test done");
  }
}

TEST_F(FirstReportStateTest, AKeptReportStaysLockedAgainstOtherRunsWhileThisOneLives) {
  Outbox outbox(dir_, kLimits);
  std::wstring path;
  {
    FirstReportState state;
    state.Begin(false);
    OutboxMessage first;
    ASSERT_TRUE(outbox.Add(3, 1, WholeText("Cmd=3"), false, &first));
    path = first.path;
    state.Written(outbox, path);
    Delivery kept;
    kept.result = DeliveryResult::kKept;
    kept.keptPath = path;
    kept.keptFile = first.file;
    first.file.reset();
    state.Answered(outbox, kept);
    state.Settle(kept);
    kept.keptFile.reset();
    OutboxMessage other;
    EXPECT_FALSE(Outbox(dir_, kLimits).Open(path, &other)) << "another run's sender got it";
    // Its upload may still be kept beside it.
    state.WithUnanswered(0, [&](const std::wstring& unanswered) { EXPECT_EQ(unanswered, path); });
  }
  OutboxMessage later;
  EXPECT_TRUE(Outbox(dir_, kLimits).Open(path, &later)) << "the next run cannot send it";
}

}  // namespace
