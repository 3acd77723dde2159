// The outbox: a message file holds exactly the body that goes on the wire, sent from
// the file in chunks; the answer decides its fate; held messages wait for the user;
// damaged files, the bounds and an outbox that cannot be written are survived.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "protocol/http_transport.h"
#include "protocol/outbox.h"
#include "protocol/outbox_delivery.h"
#include "protocol/report_client.h"
#include "protocol/report_fields.h"
#include "protocol_support.h"

namespace {

using protocol_test::Contains;
using protocol_test::HttpOk;
using protocol_test::LogMessagesSince;
using protocol_test::OneShotHttpServer;
using protocol_test::OwnLogMessages;

constexpr OutboxLimits kLimits = {20, 50u << 20, 30, 10};

std::string FileBytes(const std::wstring& path) {
  std::string bytes;
  br_test::ReadFileBytes(path, &bytes);
  return bytes;
}

// The request without its Host line (each server has a port of its own).
std::string WithoutHost(const std::string& request) {
  size_t at = request.find("\r\nHost: ");
  if (at == std::string::npos) return request;
  return request.substr(0, at) + request.substr(request.find("\r\n", at + 2));
}

std::wstring NameOf(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// A message file as the outbox writes it, built by hand (for damaged and old ones).
std::string MessageFile(uint32_t cmd, const std::string& body, uint32_t failures = 0) {
  OutboxHeader h = {};
  memcpy(h.magic, "BROUTBX1", 8);
  h.cmd = cmd;
  h.failures = failures;
  h.bodyLength = body.size();
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + body;
}

std::wstring StemAt(ULONGLONG fileTime, DWORD pid, DWORD seq) {
  wchar_t stem[40];
  _snwprintf(stem, 40, L"%016I64X-%08lX-%08lX", fileTime, static_cast<unsigned long>(pid),
             static_cast<unsigned long>(seq));
  return stem;
}

ULONGLONG Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = br_test::MakeTempSubdir(L"outbox"); }
  void TearDown() override { br_test::RemoveTree(dir_); }
  std::wstring dir_;
};

TEST_F(OutboxTest, FileHoldsTheWireBodyAndAppearsOnlyWhenComplete) {
  Outbox outbox(dir_, kLimits);
  std::string text(100000, 'q');
  text += "&detail2=end";
  OutboxMessage message;
  ASSERT_TRUE(outbox.Add(4, 1, [&text](const PlainSink& put) {
    // In odd pieces, as the detail upload writes it.
    for (size_t at = 0; at < text.size(); at += 7777)
      if (!put(text.data() + at, std::min<size_t>(7777, text.size() - at))) return false;
    return true;
  }, false, &message));
  const std::string body = MakeRequestBody(1, text);
  EXPECT_EQ(FileBytes(message.path), MessageFile(4, body).replace(16, 8, FileBytes(message.path).substr(16, 8)));
  EXPECT_EQ(message.header.bodyLength, body.size());
  DWORD pid = 0;
  EXPECT_TRUE(ParseOutboxName(NameOf(message.path), L".msg", &pid));
  EXPECT_EQ(pid, GetCurrentProcessId());
  // Locked by its sender: another run skips it.
  OutboxMessage other;
  EXPECT_FALSE(outbox.Open(message.path, &other));
  EXPECT_TRUE(br_test::FileExists(message.path));
  // A source that fails leaves nothing behind.
  OutboxMessage failed;
  EXPECT_FALSE(outbox.Add(3, 1, [](const PlainSink&) { return false; }, false, &failed));
  message.file.reset();
  EXPECT_EQ(outbox.Pending(), std::vector<std::wstring>{message.path});
  EXPECT_EQ(outbox.Pending(GetCurrentProcessId()), std::vector<std::wstring>{});
}

TEST_F(OutboxTest, HeldMessagesWaitForTheUsersDecision) {
  Outbox outbox(dir_, kLimits);
  const std::string text = "Cmd=3";
  for (bool agree : {true, false}) {
    OutboxMessage held;
    ASSERT_TRUE(outbox.Add(3, 1, WholeText(text), true, &held));
    held.file.reset();
    EXPECT_TRUE(outbox.Pending().empty());  // never sent before the user agrees
    if (agree) {
      EXPECT_EQ(outbox.ReleaseHeld(), 1);
      ASSERT_EQ(outbox.Pending().size(), 1u);
      OutboxMessage m;
      ASSERT_TRUE(outbox.Open(outbox.Pending()[0], &m));
      outbox.Remove(&m);
    } else {
      EXPECT_EQ(outbox.DropHeld(), 1);
      EXPECT_TRUE(outbox.Pending().empty());
    }
  }
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((dir_ + L"*.*").c_str(), &found);
  int files = 0;
  if (find != INVALID_HANDLE_VALUE) {
    do files += (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : 1;
    while (FindNextFileW(find, &found));
    FindClose(find);
  }
  EXPECT_EQ(files, 0);
}

TEST_F(OutboxTest, DamagedFilesAreRemovedOrSkippedWithALine) {
  const ULONGLONG now = Now();
  const std::string good = MessageFile(3, "Key=1&Data=QUJD");
  const struct {
    const char* what;
    std::wstring name;
    std::string bytes;  // empty with dir: a folder
    bool dir;
    bool listed;        // survives the scan
    bool opens;         // and then opens as a message
    bool remains;
  } cases[] = {
      {"good", StemAt(now, 1, 1) + L".msg", good, false, true, true, true},
      {"cut short", StemAt(now, 1, 2) + L".msg", good.substr(0, 20), false, false, false, false},
      {"cut in the body", StemAt(now, 1, 3) + L".msg", good.substr(0, good.size() - 3), false, true, false, false},
      {"garbage", StemAt(now, 1, 4) + L".msg", std::string(200, '\x7f'), false, true, false, false},
      {"length beyond the bound", StemAt(now, 1, 5) + L".msg",
       MessageFile(3, "x").replace(24, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)), false, true, false, false},
      {"unknown command", StemAt(now, 1, 6) + L".msg", MessageFile(9, "x"), false, true, false, false},
      {"a folder", StemAt(now, 1, 7) + L".msg", "", true, false, false, false},
      {"a stranger", L"notes.txt", "hello", false, false, false, false},
      {"fresh temporary file", StemAt(now, 1, 8) + L".tmp", "half", false, false, false, true},
      {"old temporary file", StemAt(now - 2 * 864000000000ULL, 1, 9) + L".tmp", "half", false, false, false, false},
  };
  for (const auto& c : cases) {
    if (c.dir)
      CreateDirectoryW((dir_ + c.name).c_str(), nullptr);
    else
      br_test::WriteFileBytes(dir_ + c.name, c.bytes);
  }
  // A locked message: its sender holds it.
  const std::wstring lockedPath = dir_ + StemAt(now, 1, 10) + L".msg";
  br_test::WriteFileBytes(lockedPath, good);
  HANDLE locked = CreateFileW(lockedPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);

  size_t before = OwnLogMessages().size();
  Outbox outbox(dir_, kLimits);
  std::vector<std::wstring> pending = outbox.Pending();
  for (const auto& c : cases) {
    const std::wstring path = dir_ + c.name;
    const bool listed = std::find(pending.begin(), pending.end(), path) != pending.end();
    EXPECT_EQ(listed, c.listed) << c.what;
    if (listed) {
      OutboxMessage m;
      EXPECT_EQ(outbox.Open(path, &m), c.opens) << c.what;
    }
    EXPECT_EQ(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, c.remains) << c.what;
  }
  OutboxMessage m;
  EXPECT_FALSE(outbox.Open(lockedPath, &m));
  CloseHandle(locked);
  EXPECT_TRUE(br_test::FileExists(lockedPath));
  auto lines = LogMessagesSince(before);
  EXPECT_TRUE(Contains(lines, L"(cut short)"));
  EXPECT_TRUE(Contains(lines, L"(not a message)"));
  EXPECT_TRUE(Contains(lines, L"damaged: no message header"));
  EXPECT_TRUE(Contains(lines, L"is locked (another run sends it), skipped"));
}

TEST_F(OutboxTest, BoundsDropTheOldestFirst) {
  const ULONGLONG now = Now(), day = 864000000000ULL;
  const std::string file = MessageFile(5, std::string(1000, 'a'));
  // 25 messages an hour apart, the first one past the age bound.
  std::vector<std::wstring> paths;
  for (int i = 0; i < 25; ++i) {
    ULONGLONG created = i == 0 ? now - 31 * day : now - (25 - i) * (day / 24);
    paths.push_back(dir_ + StemAt(created, 1, i) + L".msg");
    br_test::WriteFileBytes(paths.back(), file);
  }
  // Uploads kept beside the one too old and one over the count: they go in the same scan.
  auto afterOf = [](const std::wstring& path) { return path.substr(0, path.size() - 4) + L".after"; };
  for (int i : {0, 1}) br_test::WriteFileBytes(afterOf(paths[i]), file);
  size_t before = OwnLogMessages().size();
  std::vector<std::wstring> pending = Outbox(dir_, kLimits).Pending();
  EXPECT_EQ(pending, std::vector<std::wstring>(paths.begin() + 5, paths.end()));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(br_test::FileExists(paths[i])) << i;
  for (int i : {0, 1}) EXPECT_FALSE(br_test::FileExists(afterOf(paths[i]))) << i;
  auto lines = LogMessagesSince(before);
  EXPECT_TRUE(Contains(lines, L"older than the age bound"));
  EXPECT_TRUE(Contains(lines, L"count or size bound, oldest first"));

  // The size bound: room for three of these files; a detail upload kept beside the
  // newest counts with it.
  OutboxLimits small = kLimits;
  small.maxBytes = 3 * file.size() + 10;
  pending = Outbox(dir_, small).Pending();
  EXPECT_EQ(pending, std::vector<std::wstring>(paths.end() - 3, paths.end()));
  const std::wstring newest = paths.back();
  br_test::WriteFileBytes(newest.substr(0, newest.size() - 4) + L".after", file);
  pending = Outbox(dir_, small).Pending();
  EXPECT_EQ(pending, std::vector<std::wstring>(paths.end() - 2, paths.end()));
}

TEST_F(OutboxTest, AgreedWhileBeingSentTheMessageIsStillRemovedOnDelivery) {
  Outbox outbox(dir_, kLimits);
  OutboxMessage sending;
  ASSERT_TRUE(outbox.Add(3, 1, WholeText("Cmd=3"), true, &sending));  // open, as during its send
  EXPECT_EQ(outbox.ReleaseHeld(), 1);
  ASSERT_EQ(outbox.Pending().size(), 1u);
  outbox.Remove(&sending);  // delivered
  EXPECT_TRUE(outbox.Pending().empty());
}

TEST_F(OutboxTest, AFollowUpGoesWithItsFirstReport) {
  Outbox outbox(dir_, kLimits);
  OutboxMessage first;
  ASSERT_TRUE(outbox.Add(3, 1, WholeText("Cmd=3"), true, &first));
  first.file.reset();
  ASSERT_TRUE(outbox.AddFollowUp(Outbox::StemOf(first.path), 4, 1, WholeText("Cmd=4")));
  const std::wstring after = outbox.FollowUpPath(first.path);
  EXPECT_TRUE(br_test::FileExists(after));
  EXPECT_TRUE(outbox.Pending().empty());  // never sent by itself, nor while held
  EXPECT_TRUE(br_test::FileExists(after));
  EXPECT_EQ(outbox.ReleaseHeld(), 1);
  EXPECT_EQ(outbox.Pending().size(), 1u);
  EXPECT_TRUE(br_test::FileExists(after));
  // Its first report gone, it goes too.
  OutboxMessage m;
  ASSERT_TRUE(outbox.Open(outbox.Pending()[0], &m));
  outbox.Remove(&m);
  EXPECT_TRUE(outbox.Pending().empty());
  EXPECT_FALSE(br_test::FileExists(after));
  // Refused by the user: both go.
  ASSERT_TRUE(outbox.Add(3, 1, WholeText("Cmd=3"), true, &first));
  first.file.reset();
  ASSERT_TRUE(outbox.AddFollowUp(Outbox::StemOf(first.path), 4, 1, WholeText("Cmd=4")));
  EXPECT_EQ(outbox.DropHeld(), 1);
  EXPECT_FALSE(br_test::FileExists(outbox.FollowUpPath(first.path)));
}

TEST_F(OutboxTest, TenFailuresDropAMessage) {
  Outbox outbox(dir_, kLimits);
  OutboxMessage m;
  ASSERT_TRUE(outbox.Add(5, 1, WholeText("Cmd=5"), false, &m));
  const std::wstring path = m.path;
  for (int i = 1; i < 10; ++i) {
    outbox.CountFailure(&m);
    m.file.reset();
    ASSERT_TRUE(outbox.Open(path, &m)) << i;
    EXPECT_EQ(m.header.failures, static_cast<uint32_t>(i));
  }
  size_t before = OwnLogMessages().size();
  outbox.CountFailure(&m);
  EXPECT_FALSE(br_test::FileExists(path));
  EXPECT_TRUE(Contains(LogMessagesSince(before), L"failed 10 times, dropped"));
}

TEST_F(OutboxTest, UnwritableFolderRefusesWithALine) {
  const std::wstring blocker = dir_ + L"file";
  br_test::WriteFileBytes(blocker, "x");
  Outbox outbox(blocker + L"\\Outbox\\", kLimits);
  size_t before = OwnLogMessages().size();
  OutboxMessage m;
  EXPECT_FALSE(outbox.Add(3, 1, WholeText("Cmd=3"), false, &m));
  EXPECT_TRUE(Contains(LogMessagesSince(before), L"sending from memory"));
}

TEST(JudgeAnswer, Table) {
  const ReplyCheck ack = [](const std::string& r) { return r == "ack"; };
  const struct {
    bool sent;
    DWORD status;
    const char* reply;
    bool withCheck;
    DeliveryResult expected;
  } cases[] = {
      {true, 200, "", false, DeliveryResult::kDelivered},
      {true, 200, "ack", true, DeliveryResult::kDelivered},
      {true, 200, "<html>portal</html>", true, DeliveryResult::kKept},
      {true, 400, "", false, DeliveryResult::kRefused},
      {true, 404, "", true, DeliveryResult::kRefused},
      {true, 413, "", false, DeliveryResult::kRefused},
      {true, 302, "", false, DeliveryResult::kKept},
      {true, 500, "ack", true, DeliveryResult::kKept},
      {true, 503, "", false, DeliveryResult::kKept},
      {false, 0, "", false, DeliveryResult::kKept},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JudgeAnswer(c.sent, c.status, c.reply, c.withCheck ? ack : ReplyCheck()), c.expected)
        << c.status << " " << c.reply;
}

// The answer's status decides, and the wire carries the same request as a body sent
// from memory.
TEST_F(OutboxTest, SentFromTheFileAsFromMemoryAndSettledByTheStatus) {
  const std::string text = std::string(200000, 'z') + "&end=1";
  const std::string body = MakeRequestBody(1, text);
  std::string fromMemory;
  {
    OneShotHttpServer server(HttpOk("OK"));
    HINTERNET connect = nullptr, request = nullptr;
    ASSERT_TRUE(OpenReportRequest(ReportClient::Instance().Internet(), server.Url("/cgi-bin/bugreport "),
                                  &connect, &request));
    ReportExchange exchange(connect, request);
    ASSERT_TRUE(exchange.Send(body));
    EXPECT_EQ(exchange.StatusCode(), 200u);
    fromMemory = server.Request();
  }
  const struct {
    const char* status;
    bool remains;
    DeliveryResult result;
  } cases[] = {{"200 OK", false, DeliveryResult::kDelivered},
               {"404 Not Found", false, DeliveryResult::kRefused},
               {"500 Internal Server Error", true, DeliveryResult::kKept},
               {"503 Service Unavailable", true, DeliveryResult::kKept}};
  Outbox outbox(dir_, kLimits);
  for (const auto& c : cases) {
    OneShotHttpServer server(std::string("HTTP/1.1 ") + c.status +
                             "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
    OutboxMessage m;
    ASSERT_TRUE(outbox.Add(4, 1, WholeText(text), false, &m));
    const std::wstring path = m.path;
    size_t before = OwnLogMessages().size();
    Delivery d = SendOutboxMessage(ReportClient::Instance().Internet(), server.Url("/cgi-bin/bugreport "),
                                   outbox, &m, false, nullptr);
    EXPECT_EQ(d.result, c.result) << c.status;
    EXPECT_TRUE(d.sent) << c.status;
    m.file.reset();
    d.keptFile.reset();
    EXPECT_EQ(br_test::FileExists(path), c.remains) << c.status;
    const std::string onWire = server.Request();
    EXPECT_TRUE(WithoutHost(onWire) == WithoutHost(fromMemory))
        << c.status << ": " << onWire.substr(0, onWire.find("\r\n\r\n"));
    auto lines = LogMessagesSince(before);
    if (c.result == DeliveryResult::kRefused) {
      EXPECT_TRUE(Contains(lines, L"refused by the server with HTTP status 404")) << c.status;
    }
    if (c.result == DeliveryResult::kKept) {
      EXPECT_TRUE(Contains(lines, L"kept in")) << c.status;
      OutboxMessage again;
      ASSERT_TRUE(outbox.Open(path, &again));
      EXPECT_EQ(again.header.failures, 1u);
      outbox.Remove(&again);
    }
  }
  // No server at all: kept.
  OutboxMessage m;
  ASSERT_TRUE(outbox.Add(4, 1, WholeText(text), false, &m));
  const std::wstring path = m.path;
  OneShotHttpServer* gone = new OneShotHttpServer("");
  std::string url = gone->Url("/cgi-bin/bugreport ");
  delete gone;
  Delivery d = SendOutboxMessage(ReportClient::Instance().Internet(), url, outbox, &m, false, nullptr);
  EXPECT_EQ(d.result, DeliveryResult::kKept);
  EXPECT_FALSE(d.sent);
  m.file.reset();
  EXPECT_TRUE(br_test::FileExists(path));
}

}  // namespace
