// The HTTP layer against a real loopback server: URL splitting, the exact request a
// report makes, reply reads (whole, empty, cut at the limit, broken off) and the time
// limit on a server that accepts and never answers.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "base/scoped_handle.h"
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
  } const cases[] = {
      {"http://reports.example/cgi-bin/bugreport", true, "reports.example", 80, "/cgi-bin/bugreport"},
      {"http://reports.example/cgi-bin/bugreport ", true, "reports.example", 80, "/cgi-bin/bugreport "},
      {"http://reports.example:8080/x", true, "reports.example", 8080, "/x"},
      {"http://reports.example", true, "reports.example", 80, "/"},
      {"http://reports.example:8080", true, "reports.example", 8080, "/"},
      {"http://h/p?a=1:2&b=/c", true, "h", 80, "/p?a=1:2&b=/c"},
      {"http://h:abc/p", true, "h", 0, "/p"},
      {"http://[::1]:81/p", true, "[::1]", 81, "/p"},
      {"http://", true, "", 80, "/"},
      {"https://reports.example/x", false, "", 80, ""},
      {"HTTP://reports.example/x", false, "", 80, ""},
      {"http:/", false, "", 80, ""},
      {"", false, "", 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The outputs start with values no row expects, which proves that a refused URL also resets
    // them, to empty strings and port 80.
    std::string host = "old", path = "old";
    INTERNET_PORT port = 1;
    EXPECT_EQ(SplitHttpUrl(c.url, &host, &port, &path), c.ok);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
  }
}

TEST(OpenReportRequest, OtherSchemeOpensNothing) {
  // The made-up handles 1 and 2 are markers that are never used or closed; finding them unchanged
  // shows that a refusal does not write to the outputs.
  HINTERNET connect = reinterpret_cast<HINTERNET>(1), request = reinterpret_cast<HINTERNET>(2);
  EXPECT_FALSE(OpenReportRequest(ReportClient::Instance().Internet(), "https://127.0.0.1/x",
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

Exchange Post(const std::string& url, const std::string& body, bool readReply = true) {
  Exchange x;
  HINTERNET rawConnect = nullptr, rawRequest = nullptr;
  x.opened = OpenReportRequest(ReportClient::Instance().Internet(), url, &rawConnect, &rawRequest);
  if (!x.opened) return x;
  br::ScopedInternetHandle request(rawRequest);
  br::ScopedInternetHandle connect(rawConnect);
  // Timing starts after the request is opened and covers the send and the reading of the reply.
  const DWORD start = GetTickCount();
  x.sent = SendReportBody(request.get(), body);
  if (x.sent && readReply) x.reply = ReadReply(request.get());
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

}  // namespace
