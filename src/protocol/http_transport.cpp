#include "protocol/http_transport.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "encoding/text_convert.h"
#include "logging/log.h"
#include "protocol/log_head.h"

namespace {

struct Scheme {
  const char* prefix;
  INTERNET_PORT port;
  bool secure;
};
constexpr Scheme kSchemes[] = {{"http://", INTERNET_DEFAULT_HTTP_PORT, false},
                               {"https://", INTERNET_DEFAULT_HTTPS_PORT, true}};
constexpr DWORD kReadChunk = 1024;
// Body bytes read from the file and written to the connection per step.
constexpr DWORD kWriteChunk = 64 * 1024;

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

// The reply as far as it came; runs on the deadline's worker, so it owns nothing of
// the caller's and stops once the handle is gone.
void ReadReplyInto(const RequestDeadline::Handle& request, std::string* reply) {
  char buffer[kReadChunk];
  for (;;) {
    HINTERNET h = request();
    DWORD read = 0;
    if (!h || !InternetReadFile(h, buffer, kReadChunk, &read)) {
      Log(BR_LOG_MODULE, L"从服务器读取CMD3 ACK失败 - InternetReadFile failed.");
      return;
    }
    if (read == 0) return;
    if (read > kReadChunk) read = kReadChunk;
    size_t room = kMaxReplyBytes - reply->size();
    reply->append(buffer, read < room ? read : room);
    if (reply->size() >= kMaxReplyBytes) {
      Log(BR_LOG_MODULE, L"reply longer than %lu bytes, the rest is not read",
          static_cast<unsigned long>(kMaxReplyBytes));
      return;
    }
  }
}

}  // namespace

bool SplitHttpUrl(const std::string& url, std::string* host, INTERNET_PORT* port,
                  std::string* path, bool* secure) {
  *port = INTERNET_DEFAULT_HTTP_PORT;
  path->clear();
  host->clear();
  if (secure) *secure = false;
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes)
    if (url.compare(0, strlen(s.prefix), s.prefix) == 0) scheme = &s;
  if (!scheme) return false;
  *port = scheme->port;
  if (secure) *secure = scheme->secure;
  std::string rest = url.substr(strlen(scheme->prefix));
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
  bool secure = false;
  if (!SplitHttpUrl(url, &host, &port, &path, &secure)) return false;
  *connect = InternetConnectA(internet, host.c_str(), port, nullptr, nullptr,
                              INTERNET_SERVICE_HTTP, 0, 0);
  if (!*connect) return false;
  Log(BR_LOG_MODULE, L"Open Connect");
  SetTimeouts(*connect);
  const char* acceptTypes[] = {"text/*", nullptr};
  // Over TLS WinINet checks the server's certificate chain against the system's roots,
  // its host name and its dates; none of the flags that skip a check is ever set.
  DWORD flags = secure ? INTERNET_FLAG_SECURE : 0;
  *request = HttpOpenRequestA(*connect, "POST", path.c_str(), "HTTP/1.1", nullptr, acceptTypes,
                              flags, 0);
  if (!*request) {
    InternetCloseHandle(*connect);
    *connect = nullptr;
    return false;
  }
  SetTimeouts(*request);
  return true;
}

const wchar_t* NetErrorReason(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_INVALID_CA: return L" (certificate not issued by a trusted authority)";
    case ERROR_INTERNET_SEC_CERT_CN_INVALID: return L" (certificate names another host)";
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID: return L" (certificate expired or not yet valid)";
    case ERROR_INTERNET_SEC_CERT_REVOKED: return L" (certificate revoked)";
    case ERROR_INTERNET_SEC_CERT_ERRORS: return L" (certificate not valid)";
    case ERROR_INTERNET_SEC_INVALID_CERT: return L" (certificate not valid)";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR: return L" (TLS handshake failed)";
    case ERROR_INTERNET_CANNOT_CONNECT: return L" (cannot connect)";
    case ERROR_INTERNET_TIMEOUT: return L" (timed out)";
    case ERROR_INTERNET_CONNECTION_ABORTED: return L" (connection aborted)";
    case ERROR_INTERNET_CONNECTION_RESET: return L" (connection reset)";
    default: return L"";
  }
}

ReportExchange::ReportExchange(HINTERNET connect, HINTERNET request, DWORD deadlineMs)
    : deadline_(connect, request, deadlineMs) {}

bool ReportExchange::Send(std::string body) {
  // Owned by the step: a send the deadline gave up may still read the body afterwards.
  auto data = std::make_shared<std::string>(std::move(body));
  auto outcome = std::make_shared<DWORD>(ERROR_SUCCESS);
  bool inTime = deadline_.Run(L"HttpSendRequest", [data, outcome](const RequestDeadline::Handle& h) {
    HINTERNET request = h();
    if (!request || !HttpSendRequestA(request, nullptr, 0, const_cast<char*>(data->data()),
                                      static_cast<DWORD>(data->size())))
      *outcome = request ? GetLastError() : ERROR_INTERNET_OPERATION_CANCELLED;
  });
  if (!inTime) return false;
  if (*outcome != ERROR_SUCCESS) {
    Log(BR_LOG_MODULE, L"HttpSendRequest failed, error %lu%s", *outcome, NetErrorReason(*outcome));
    return false;
  }
  return true;
}

std::string ReportExchange::ReadReply() {
  auto reply = std::make_shared<std::string>();
  bool inTime = deadline_.Run(L"InternetReadFile", [reply](const RequestDeadline::Handle& h) {
    ReadReplyInto(h, reply.get());
  });
  std::string result = inTime ? *reply : std::string();
  Log(BR_LOG_MODULE, L"Received cmd3 ack=%s", Utf8LogHead(result).c_str());
  if (result.empty()) Log(BR_LOG_MODULE, L"从服务器读取CMD3 ACK失败 - Data is empty.");
  return result;
}

namespace {

// The body from the file, on the deadline's worker: owns the file through its pointer.
DWORD WriteFileBody(const RequestDeadline::Handle& h, const std::shared_ptr<br::ScopedFileHandle>& file,
                    uint64_t offset, uint64_t length) {
  HINTERNET request = h();
  if (!request) return ERROR_INTERNET_OPERATION_CANCELLED;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file->get(), at, nullptr, FILE_BEGIN)) return GetLastError();
  INTERNET_BUFFERSA buffers = {};
  buffers.dwStructSize = sizeof(buffers);
  buffers.dwBufferTotal = static_cast<DWORD>(length);
  if (!HttpSendRequestExA(request, &buffers, nullptr, 0, 0)) return GetLastError();
  std::unique_ptr<char[]> chunk(new char[kWriteChunk]);
  while (length > 0) {
    DWORD want = length < kWriteChunk ? static_cast<DWORD>(length) : kWriteChunk;
    DWORD read = 0;
    if (!ReadFile(file->get(), chunk.get(), want, &read, nullptr)) return GetLastError();
    if (read != want) return ERROR_HANDLE_EOF;
    DWORD done = 0;
    for (DWORD sent = 0; sent < read; sent += done) {
      request = h();
      if (!request) return ERROR_INTERNET_OPERATION_CANCELLED;
      if (!InternetWriteFile(request, chunk.get() + sent, read - sent, &done)) return GetLastError();
      if (done == 0) return ERROR_INTERNET_CONNECTION_ABORTED;
    }
    length -= read;
  }
  request = h();
  if (!request) return ERROR_INTERNET_OPERATION_CANCELLED;
  if (!HttpEndRequestA(request, nullptr, 0, 0)) return GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace

bool ReportExchange::SendFile(std::shared_ptr<br::ScopedFileHandle> file, uint64_t offset,
                              uint64_t length) {
  auto outcome = std::make_shared<DWORD>(ERROR_SUCCESS);
  bool inTime = deadline_.Run(L"HttpSendRequestEx", [file, offset, length, outcome](
                                                        const RequestDeadline::Handle& h) {
    *outcome = WriteFileBody(h, file, offset, length);
  });
  if (!inTime) return false;
  if (*outcome != ERROR_SUCCESS) {
    // The same line as a send from memory: what failed is the request, however its body came.
    Log(BR_LOG_MODULE, L"HttpSendRequest failed, error %lu%s", *outcome, NetErrorReason(*outcome));
    return false;
  }
  return true;
}

DWORD ReportExchange::StatusCode() {
  auto status = std::make_shared<DWORD>(0);
  bool inTime = deadline_.Run(L"HttpQueryInfo", [status](const RequestDeadline::Handle& h) {
    HINTERNET request = h();
    DWORD value = 0, size = sizeof(value);
    if (request && HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value,
                                  &size, nullptr))
      *status = value;
  });
  return inTime ? *status : 0;
}
