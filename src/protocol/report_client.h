// The process-wide HTTP client of the report protocol and the first report (CMD3).
//
// The internet handle is shared by every thread. ackReceived is written by the
// first-report thread (release) after the server configuration was published, and
// polled by the main thread (acquire).
#pragma once

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "protocol/first_report_state.h"

class ReportClient {
 public:
  // Created on first use: opens the internet handle with the agent name
  // "Nuvo Bug Report Tool"; the handle is null when that failed.
  static ReportClient& Instance();

  HINTERNET Internet() const { return hInternet_; }

  // Sends CMD3 with the payload key number `key`, reads and processes the
  // acknowledgement. True when a non-empty reply was received and processed.
  bool SendCMD3(uint32_t key);

  // This run's first report in the outbox: the user's decision and the detail upload
  // that waits beside it go through here.
  FirstReportState& FirstReport() { return firstReport_; }

  // 0 until a non-empty acknowledgement was processed, then 1.
  std::atomic<LONG> ackReceived{0};

  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

 private:
  ReportClient();
  ~ReportClient();

  HINTERNET hInternet_ = nullptr;
  FirstReportState firstReport_;
};

// Thread procedure of the first report: arg points to the key number; a null arg
// sends nothing. Always 0.
unsigned __stdcall SendCmd3ThreadProc(void* arg);

// The URL of CMD3 and CMD4: BR_SERVER_URL (as it is, trailing blank included) or, in
// internal mode, the built-in report URL. The CMD5 URL: the built-in statistics URL.
std::string GetReportUrl();
std::string GetStatUrl();

// Opens the request of CMD3/CMD4 (OpenCmdRequest) or CMD5 (OpenCmd5Request) on the
// client's handle; logs the URL on failure. The caller owns the two handles and closes
// the connection first, then the request.
bool OpenCmdRequest(ReportClient& client, HINTERNET* connect, HINTERNET* request);
bool OpenCmd5Request(ReportClient& client, HINTERNET* connect, HINTERNET* request);
