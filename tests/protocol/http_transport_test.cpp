// The HTTP layer against a real loopback server: URL splitting, the exact request a
// report makes, reply reads (whole, empty, cut at the limit, broken off), the time
// limit on a server that accepts and never answers, and the hard deadline of a whole
// message against servers that defeat WinINet's own time-outs.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "protocol/http_transport.h"
#include "protocol/report_client.h"
#include "protocol_support.h"

namespace {

using protocol_test::HttpOk;
using protocol_test::OneShotHttpServer;

TEST(SplitHttpUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    INTERNET_PORT port;
    const char* path;
    bool secure;
  } const cases[] = {
      {"http://reports.example/cgi-bin/bugreport", true, "reports.example", 80, "/cgi-bin/bugreport", false},
      {"http://reports.example/cgi-bin/bugreport ", true, "reports.example", 80, "/cgi-bin/bugreport ", false},
      {"http://reports.example:8080/x", true, "reports.example", 8080, "/x", false},
      {"http://reports.example", true, "reports.example", 80, "/", false},
      {"http://reports.example:8080", true, "reports.example", 8080, "/", false},
      {"http://h/p?a=1:2&b=/c", true, "h", 80, "/p?a=1:2&b=/c", false},
      {"http://h:abc/p", true, "h", 0, "/p", false},
      {"http://[::1]:81/p", true, "[::1]", 81, "/p", false},
      {"http://", true, "", 80, "/", false},
      {"https://reports.example/x", true, "reports.example", 443, "/x", true},
      {"https://reports.example:8443/cgi-bin/bugreport ", true, "reports.example", 8443, "/cgi-bin/bugreport ", true},
      {"https://reports.example", true, "reports.example", 443, "/", true},
      {"HTTPS://reports.example/x", false, "", 80, "", false},
      {"ftp://reports.example/x", false, "", 80, "", false},
      {"HTTP://reports.example/x", false, "", 80, "", false},
      {"http:/", false, "", 80, "", false},
      {"", false, "", 80, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host = "old", path = "old";
    INTERNET_PORT port = 1;
    bool secure = !c.secure;
    EXPECT_EQ(SplitHttpUrl(c.url, &host, &port, &path, &secure), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(secure, c.secure);
  }
}

TEST(OpenReportRequest, OtherSchemeOpensNothing) {
  HINTERNET connect = reinterpret_cast<HINTERNET>(1), request = reinterpret_cast<HINTERNET>(2);
  EXPECT_FALSE(OpenReportRequest(ReportClient::Instance().Internet(), "ftp://127.0.0.1/x",
                                 &connect, &request));
  EXPECT_EQ(connect, reinterpret_cast<HINTERNET>(1));
  EXPECT_EQ(request, reinterpret_cast<HINTERNET>(2));
}

// An empty reply can mean that sending failed, that reading was not requested or that the server
// sent no body, so tests check sent first.
struct Exchange {
  bool opened = false;
  BOOL sent = FALSE;
  std::string reply;
  DWORD elapsedMs = 0;
};

Exchange Post(const std::string& url, const std::string& body, bool readReply = true,
              DWORD deadlineMs = kMessageDeadlineMs) {
  Exchange x;
  HINTERNET connect = nullptr, request = nullptr;
  x.opened = OpenReportRequest(ReportClient::Instance().Internet(), url, &connect, &request);
  if (!x.opened) return x;
  const DWORD start = GetTickCount();
  ReportExchange exchange(connect, request, deadlineMs);
  x.sent = exchange.Send(body);
  if (x.sent && readReply) x.reply = exchange.ReadReply();
  x.elapsedMs = GetTickCount() - start;
  return x;
}

// The body already holds an escaped "%3D" and must arrive byte for byte, without a second round of
// escaping.
TEST(ReportRequest, PostsTheBodyWithTheAgentAndNoHeadersOfOurOwn) {
  OneShotHttpServer server(HttpOk("key=1&data=abc"));
  const std::string body = "Key=1&Data=QUJD%3D";
  Exchange x = Post(server.Url("/cgi-bin/bugreport "), body);
  ASSERT_TRUE(x.opened);
  ASSERT_TRUE(x.sent);
  EXPECT_EQ(x.reply, "key=1&data=abc");
  std::string request = server.Request();
  size_t headersEnd = request.find("\r\n\r\n");
  ASSERT_NE(headersEnd, std::string::npos) << request;
  // Keeps the line break after the last header, so that a search for "\r\nName: value\r\n" also
  // matches a header in last place.
  std::string head = request.substr(0, headersEnd + 2);
  EXPECT_EQ(head.find("POST /cgi-bin/bugreport"), 0u) << head;
  EXPECT_NE(head.find(" HTTP/1.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Nuvo Bug Report Tool\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept: text/*\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
  // Skips the four bytes of the blank line that ends the headers.
  EXPECT_EQ(request.substr(headersEnd + 4), body);
}

TEST(ReadReply, KeepsWhatCameAndLogsEmptyReplies) {
  {
    // An empty body still counts as a successful send; only the reply text and the two log lines
    // tell it apart.
    OneShotHttpServer server(HttpOk(""));
    size_t before = protocol_test::OwnLogMessages().size();
    Exchange x = Post(server.Url("/r"), "Key=1&Data=x");
    ASSERT_TRUE(x.sent);
    EXPECT_EQ(x.reply, "");
    auto lines = protocol_test::LogMessagesSince(before);
    EXPECT_TRUE(protocol_test::Contains(lines, L"Received cmd3 ack="));
    EXPECT_TRUE(protocol_test::Contains(lines, L"从服务器读取CMD3 ACK失败 - Data is empty."));
  }
  {
    // Announces 100 bytes, sends 10 and closes: the 10 stay.
    OneShotHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    Exchange x = Post(server.Url("/r"), "Key=1&Data=x");
    ASSERT_TRUE(x.sent);
    EXPECT_EQ(x.reply, "0123456789");
  }
  {
    // A reply beyond the limit is cut at it.
    std::string big(kMaxReplyBytes + 5000, 'k');
    // The server offers 5000 bytes more than the limit, so a reader that ignored the limit would
    // return a longer string.
    OneShotHttpServer server(HttpOk(big));
    Exchange x = Post(server.Url("/r"), "Key=1&Data=x");
    ASSERT_TRUE(x.sent);
    EXPECT_EQ(x.reply.size(), kMaxReplyBytes);
  }
}

// The server holds its answer 10 seconds beyond the receive limit while the test allows 5, so it
// passes only if the client gives up by itself. It is the send that fails, because sending
// includes waiting for the response headers.
TEST(ReportRequest, ServerThatNeverAnswersIsGivenUpWithinTheReceiveLimit) {
  OneShotHttpServer server(HttpOk("late"), kReceiveTimeoutMs + 10000);
  Exchange x = Post(server.Url("/r"), "Key=1&Data=x");
  ASSERT_TRUE(x.opened);
  EXPECT_FALSE(x.sent);
  EXPECT_LT(x.elapsedMs, kReceiveTimeoutMs + 5000);
}

TEST(ReportRequest, RefusedConnectionFailsTheSend) {
  std::string url;
  {
    // Started only to obtain a loopback port that was just in use; leaving the block closes it
    // before the request is made.
    OneShotHttpServer server("");
    url = server.Url("/r");
  }  // closed: nothing listens on its port any more
  Exchange x = Post(url, "Key=1&Data=x");
  // Opening succeeds although nobody listens, since the connection is attempted only when the
  // request is sent.
  EXPECT_TRUE(x.opened);
  EXPECT_FALSE(x.sent);
  EXPECT_LT(x.elapsedMs, kConnectTimeoutMs + 5000);
}

// Servers that keep each WinINet call busy for longer than its own time-out allows
// (or for ever): the message still ends at its deadline, with its log line, far
// sooner than any of WinINet's limits.
TEST(ReportExchange, DeadlineEndsAMessageWhateverTheServerDoes) {
  const DWORD deadline = 3000;
  const std::string bigBody(16 * 1024 * 1024, 'b');  // more than the socket buffers hold
  struct Case {
    const char* name;
    OneShotHttpServer::Mode mode;
    std::string reply;
    const std::string* body;
    bool sent;  // whether the send itself succeeds before the deadline
  } const cases[] = {
      // Accepts and never answers: the send waits for the reply's head.
      {"never answers", OneShotHttpServer::Mode::kAnswer, HttpOk("late"), nullptr, false},
      // Answers one byte every 100 ms: no read ever waits as long as WinINet's limit.
      {"trickles the head", OneShotHttpServer::Mode::kTrickleHead, HttpOk(std::string(400, 'x')), nullptr, false},
      {"trickles the body", OneShotHttpServer::Mode::kTrickleBody,
       "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + std::string(400, 'x'), nullptr, true},
      // Takes the connection and never reads: the send of a large body stalls.
      {"stops reading", OneShotHttpServer::Mode::kNoRead, "", &bigBody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotHttpServer server(c.reply, 60000, c.mode);
    size_t before = protocol_test::OwnLogMessages().size();
    Exchange x = Post(server.Url("/r"), c.body ? *c.body : "Key=1&Data=x", true, deadline);
    auto lines = protocol_test::LogMessagesSince(before);
    std::string log;
    for (const std::wstring& line : lines) log += br_test::Narrow(line) + "\n";
    ASSERT_TRUE(x.opened);
    EXPECT_EQ(x.sent, c.sent) << log;
    EXPECT_EQ(x.reply, "") << log;
    EXPECT_TRUE(protocol_test::Contains(lines, L"no end within 3000 ms, given up")) << log;
    // Each of WinINet's limits is longer than this; only the deadline can have ended it.
    EXPECT_LT(x.elapsedMs, kReceiveTimeoutMs) << log;
  }
}

}  // namespace
