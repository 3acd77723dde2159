// The HTTP layer under the report messages: URL splitting, one POST request on its own
// connection, and the exchange of a body and its reply within a hard time limit.
// WinINet underneath. "https://" URLs go over TLS with WinINet's full certificate
// checks (system root store, host name, dates); no check is ever switched off.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/scoped_handle.h"
#include "protocol/request_deadline.h"

// Time limits set on every connection and request handle. Wine's WinINet has no
// limits of its own, so a server that accepts and never answers would hold the
// caller for ever; none is longer than Windows' default for the same limit.
constexpr DWORD kConnectTimeoutMs = 10000;
constexpr DWORD kSendTimeoutMs = 30000;
constexpr DWORD kReceiveTimeoutMs = 15000;
// A reply longer than this is cut (an acknowledgement is a few KiB).
constexpr size_t kMaxReplyBytes = 1024 * 1024;
// The whole of one message (connect, send, reply) whatever WinINet's time-outs do:
// a detail upload of a few MiB fits on a slow line, a server that trickles is cut.
constexpr DWORD kMessageDeadlineMs = 120000;

// Splits "http://host[:port][/path]" or "https://..." (scheme case-sensitive). Port
// 80 (443 for https) and path "/" when absent; a port text that is not a number gives
// 0. `secure` (may be null) tells https. False for another scheme.
bool SplitHttpUrl(const std::string& url, std::string* host, INTERNET_PORT* port,
                  std::string* path, bool* secure = nullptr);

// Connects to the URL's host and opens a POST request of its path ("HTTP/1.1",
// accepting "text/*"; over TLS for https), both with the time limits above. False with
// both out-handles untouched when the URL does not split, or null when a handle cannot
// be opened.
bool OpenReportRequest(HINTERNET internet, const std::string& url, HINTERNET* connect,
                       HINTERNET* request);

// A short reason for the WinINet errors a TLS or connection failure gives ("" for
// others), for the log line that says why nothing was sent.
const wchar_t* NetErrorReason(DWORD error);

// One message on the wire within deadlineMs in all. Takes the two handles of
// OpenReportRequest and closes them (connection first) at its end or at the deadline.
class ReportExchange {
 public:
  ReportExchange(HINTERNET connect, HINTERNET request, DWORD deadlineMs = kMessageDeadlineMs);

  // Sends `body` with no headers of our own (taken, since a send the deadline gave up
  // on may still read it). False, with a log line naming the error and its reason,
  // when the send fails or the deadline comes first.
  bool Send(std::string body);

  // Sends `length` bytes of `file` from `offset` as the body, with its length told
  // up front (HttpSendRequestEx) and written in chunks, so the body is never held
  // whole. The same bytes on the wire as Send. False as Send.
  bool SendFile(std::shared_ptr<br::ScopedFileHandle> file, uint64_t offset, uint64_t length);

  // The reply's HTTP status after a send (0 when it cannot be read).
  DWORD StatusCode();

  // The reply body, read in 1024-byte steps up to kMaxReplyBytes; what was read before
  // a failing read stays in it; empty when the deadline came first. Logs the reply.
  std::string ReadReply();

 private:
  RequestDeadline deadline_;
};
