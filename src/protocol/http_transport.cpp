/*
 * Carries a report over WinINet: OpenReportRequest splits the URL and opens connection and
 * request, SendReportBody posts the body, and ReadReply collects the answer. The calls have to
 * come in that order on the same request handle. Failures are returned or logged, and a partial
 * reply is handed back as it is.
 */
#include "protocol/http_transport.h"

#include <cstdlib>
#include <cstring>

#include "encoding/text_convert.h"
#include "logging/log.h"

namespace {

constexpr char kScheme[] = "http://";
// Less one for the terminating NUL, which gives 7.
constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
constexpr DWORD kReadChunk = 1024;

void SetTimeouts(HINTERNET handle) {
  struct {
    DWORD option;
    DWORD value;
  } const limits[] = {{INTERNET_OPTION_CONNECT_TIMEOUT, kConnectTimeoutMs},
                      {INTERNET_OPTION_SEND_TIMEOUT, kSendTimeoutMs},
                      {INTERNET_OPTION_RECEIVE_TIMEOUT, kReceiveTimeoutMs}};
  for (const auto& limit : limits) {
    // The option call wants a pointer to non-const data, hence the copy. A refused option is only
    // logged, and the handle is used with the limit it had.
    DWORD value = limit.value;
    if (!InternetSetOptionA(handle, limit.option, &value, sizeof(value))) {
      Log(BR_LOG_MODULE, L"InternetSetOption(%lu) failed, error %lu",
          static_cast<unsigned long>(limit.option), GetLastError());
    }
  }
}

}  // namespace

bool SplitHttpUrl(const std::string& url, std::string* host, INTERNET_PORT* port,
                  std::string* path) {
  *port = INTERNET_DEFAULT_HTTP_PORT;
  // Cleared before the scheme test, so a false result leaves both texts empty and the port at 80.
  path->clear();
  host->clear();
  if (url.compare(0, kSchemeLength, kScheme) != 0) return false;
  std::string rest = url.substr(kSchemeLength);
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    *host = rest.substr(0, slash);
    *path = rest.substr(slash);
  } else {
    *host = rest;
    *path = "/";
  }
  size_t colon = host->rfind(':');
  if (colon != std::string::npos) {
    *port = static_cast<INTERNET_PORT>(atoi(host->c_str() + colon + 1));
    host->resize(colon);
  }
  return true;
}

bool OpenReportRequest(HINTERNET internet, const std::string& url, HINTERNET* connect,
                       HINTERNET* request) {
  std::string host, path;
  INTERNET_PORT port = 0;
  if (!SplitHttpUrl(url, &host, &port, &path)) return false;
  *connect = InternetConnectA(internet, host.c_str(), port, nullptr, nullptr,
                              INTERNET_SERVICE_HTTP, 0, 0);
  if (!*connect) return false;
  Log(BR_LOG_MODULE, L"Open Connect");
  SetTimeouts(*connect);
  const char* acceptTypes[] = {"text/*", nullptr};
  *request = HttpOpenRequestA(*connect, "POST", path.c_str(), "HTTP/1.1", nullptr, acceptTypes,
                              0, 0);
  if (!*request) {
    // Closed here so that after a false result the caller has no handle to release.
    InternetCloseHandle(*connect);
    *connect = nullptr;
    return false;
  }
  SetTimeouts(*request);
  return true;
}

BOOL SendReportBody(HINTERNET request, const std::string& body) {
  return HttpSendRequestA(request, nullptr, 0, const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()));
}

std::string ReadReply(HINTERNET request) {
  std::string reply;
  char buffer[kReadChunk];
  const DWORD start = GetTickCount();
  for (;;) {
    DWORD read = 0;
    if (!InternetReadFile(request, buffer, kReadChunk, &read)) {
      Log(BR_LOG_MODULE, L"从服务器读取CMD3 ACK失败 - InternetReadFile failed.");
      break;
    }
    // A successful read of no bytes marks the end of the body.
    if (read == 0) break;
    if (read > kReadChunk) read = kReadChunk;
    // The reply is below the limit here, so this cannot wrap. With 1048000 bytes held, room is 576
    // and a full 1024-byte read is cut to that.
    size_t room = kMaxReplyBytes - reply.size();
    reply.append(buffer, read < room ? read : room);
    if (reply.size() >= kMaxReplyBytes) {
      Log(BR_LOG_MODULE, L"reply longer than %lu bytes, the rest is not read",
          static_cast<unsigned long>(kMaxReplyBytes));
      break;
    }
    // Unsigned subtraction stays right when the tick count wraps. The test runs only between
    // reads, so one slow read can overrun the limit.
    if (GetTickCount() - start > kReplyReadLimitMs) {
      Log(BR_LOG_MODULE, L"reply still coming after %lu ms, the rest is not read",
          static_cast<unsigned long>(kReplyReadLimitMs));
      break;
    }
  }
  Log(BR_LOG_MODULE, L"Received cmd3 ack=%s", Utf8ToWide(reply).c_str());
  if (reply.empty()) Log(BR_LOG_MODULE, L"从服务器读取CMD3 ACK失败 - Data is empty.");
  return reply;
}
