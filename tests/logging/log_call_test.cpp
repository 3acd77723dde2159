// The log call in this test process: what a line turns into in the process's own file.
#include "logging/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_record.h"
#include "logging/log_writer.h"
#include "support/test_util.h"

namespace {

// This run's records in this process's log file, after a flush.
std::vector<br::LogEntry> OwnRecords(std::vector<std::string>* raw = nullptr) {
  br::FlushLog();
  std::string bytes;
  std::vector<br::LogEntry> out;
  if (!br_test::ReadFileBytes(br::GetLogWriter().FilePath(), &bytes)) return out;
  size_t pos = 0, used = 0;
  br::LogEntry e;
  // Earlier runs of this test share the file; only this run's records count.
  while (br::DecodeLogRecord(bytes.data() + pos, bytes.size() - pos, &e, &used)) {
    if (e.runId == br::GetLogRunId()) {
      out.push_back(e);
      if (raw) raw->push_back(bytes.substr(pos, used));
    }
    pos += used;
  }
  return out;
}

struct LogCall : testing::Test {
  void SetUp() override { before = OwnRecords().size(); }
  std::vector<br::LogEntry> NewRecords(std::vector<std::string>* raw = nullptr) {
    std::vector<std::string> allRaw;
    auto all = OwnRecords(&allRaw);
    if (raw) raw->assign(allRaw.begin() + before, allRaw.end());
    return std::vector<br::LogEntry>(all.begin() + before, all.end());
  }
  size_t before = 0;
};

// "%s" is a UTF-16 text and "%S" an 8-bit one in our wide formats (the system C
// library's reading); both come back as they went in.
TEST_F(LogCall, WideAndNarrowStringFormats) {
  Log(BR_LOG_MODULE, L"%s|%S|%d|%08X|%lu|%llu", L"报告发送失败", "narrow", -7, 0xBEEFu, 42ul,
      12345678901234ull);
  auto records = NewRecords();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(L"报告发送失败|narrow|-7|0000BEEF|42|12345678901234", records[0].message);
}

// Blanks around module and message go; a blank message is one scrambled terminator.
TEST_F(LogCall, TrimmingAndBlankMessages) {
  Log(L" \t bugreport\r\n ", L"  %s  ", L"x y");
  Log(BR_LOG_MODULE, L" \t\r\n \x3000 ");
  Log(BR_LOG_MODULE, L"%s", L"");
  Log(nullptr, L"no module");
  Log(BR_LOG_MODULE, nullptr);
  std::vector<std::string> raw;
  auto records = NewRecords(&raw);
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(L"bugreport", records[0].module);
  EXPECT_EQ(L"x y", records[0].message);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(L"", records[i].message);
    const std::string& r = raw[i];
    uint16_t offMessage, offExtra, stored;
    std::memcpy(&offMessage, &r[60], 2);
    std::memcpy(&offExtra, &r[62], 2);
    std::memcpy(&stored, &r[offMessage], 2);
    EXPECT_EQ(offMessage + 2, offExtra);
    EXPECT_EQ(br::kLogScrambleTable[0], stored);
    EXPECT_EQ(168u + ((2 * (4 + 9) + 9) & ~3u), r.size());
  }
}

// The stamp names the calling thread and the module the call came from.
TEST_F(LogCall, StampOfTheCaller) {
  DWORD otherThread = 0;
  std::thread([&] {
    otherThread = GetCurrentThreadId();
    Log(BR_LOG_MODULE, L"from a thread");
  }).join();
  Log(BR_LOG_MODULE, L"from main");
  auto records = NewRecords();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(otherThread, records[0].threadId);
  EXPECT_EQ(GetCurrentThreadId(), records[1].threadId);
  wchar_t base[20];
  swprintf(base, 20, L"0x%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))));
  for (const auto& e : records) {
    EXPECT_EQ(base, e.moduleAddress);
    EXPECT_EQ(GetCurrentProcessId(), e.processId);
    EXPECT_EQ(br::GetLogRunId(), e.runId);
    EXPECT_EQ(br::GetLogWriter().ProcessCreationTick(), e.processTick);
  }
}

// A line too long for one record is cut, and the record still reads back.
TEST_F(LogCall, OverlongLineIsCut) {
  std::wstring text(100000, L'长');
  Log(BR_LOG_MODULE, L"start %s", text.c_str());
  std::vector<std::string> raw;
  auto records = NewRecords(&raw);
  ASSERT_EQ(1u, records.size());
  EXPECT_LE(raw[0].size(), 65532u);
  EXPECT_GT(records[0].message.size(), 30000u);
  EXPECT_EQ(0u, records[0].message.rfind(L"start 长长", 0));
}

// Threads logging at once: every line arrives whole, each thread's lines in order.
TEST_F(LogCall, ConcurrentCallersLoseNothing) {
  const int kThreads = 4, kLines = 600;  // more than one flush count
  std::vector<std::thread> threads;
  std::vector<DWORD> ids(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &ids] {
      ids[t] = GetCurrentThreadId();
      for (int i = 0; i < kLines; ++i) Log(BR_LOG_MODULE, L"t%d %d", t, i);
    });
  for (auto& th : threads) th.join();
  auto records = NewRecords();
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), records.size());
  std::vector<int> next(kThreads, 0);
  for (const auto& e : records) {
    int t = -1, i = -1;
    ASSERT_EQ(2, swscanf(e.message.c_str(), L"t%d %d", &t, &i)) << br_test::Narrow(e.message);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(ids[t], e.threadId);
    EXPECT_EQ(next[t]++, i);
  }
}

TEST(LogRunId, MixesItsSources) {
  EXPECT_EQ(1u ^ 2u ^ 3u ^ 4u ^ 5u, br::MakeLogRunId(0x0000000200000001ull, 3, 4, 5));
  EXPECT_EQ(1u, br::MakeLogRunId(0, 7, 7, 0)) << "never 0";
  EXPECT_EQ(0x12345678u ^ 0x9u, br::MakeLogRunId(0, 0, 9, 0x7712345678LL)) << "low 32 bits of time";
}

}  // namespace
