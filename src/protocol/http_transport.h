// The HTTP layer under the report messages: URL splitting, one POST request on its own
// connection, the send of a body and the bounded read of a reply. WinINet underneath;
// the handles are the caller's to close (connection first, then request).
#pragma once

#include <windows.h>
#include <wininet.h>

#include <string>

// Time limits set on every connection and request handle. Wine's WinINet has no
// limits of its own, so a server that accepts and never answers would hold the
// caller for ever; none is longer than Windows' default for the same limit.
constexpr DWORD kConnectTimeoutMs = 10000;
constexpr DWORD kSendTimeoutMs = 30000;
constexpr DWORD kReceiveTimeoutMs = 15000;
// A reply longer than this is cut (an acknowledgement is a few KiB), and a reply
// that trickles in for longer than this is not read any further.
constexpr size_t kMaxReplyBytes = 1024 * 1024;
constexpr DWORD kReplyReadLimitMs = 60000;

// Splits "http://host[:port][/path]" (scheme case-sensitive). Port 80 and path "/"
// when absent; a port text that is not a number gives 0. False for another scheme.
bool SplitHttpUrl(const std::string& url, std::string* host, INTERNET_PORT* port,
                  std::string* path);

// Connects to the URL's host and opens a POST request of its path ("HTTP/1.1",
// accepting "text/*"), both with the time limits above. False with both out-handles
// untouched when the URL does not split, or null when a handle cannot be opened.
bool OpenReportRequest(HINTERNET internet, const std::string& url, HINTERNET* connect,
                       HINTERNET* request);

// Sends `body` on `request` with no headers of our own. The send's result.
BOOL SendReportBody(HINTERNET request, const std::string& body);

// The reply body, read in 1024-byte steps up to kMaxReplyBytes; what was read before
// a failing read stays in it. Logs the reply.
std::string ReadReply(HINTERNET request);
