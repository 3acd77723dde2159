// Shared by the protocol tests: a crash record loaded into this process's crash
// context, this run's log messages, and a one-connection HTTP server on a loopback
// port of its own that records the request and answers with scripted bytes.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/bug_report_info.h"
#include "core/report_files.h"
#include "host/record_layout.h"
#include "support/own_log.h"
#include "support/test_util.h"

namespace protocol_test {

using br_test::LogMessagesSince;
using br_test::OwnLogMessages;

inline bool Contains(const std::vector<std::wstring>& lines, const std::wstring& text) {
  for (const std::wstring& line : lines)
    if (line.find(text) != std::wstring::npos) return true;
  return false;
}

// Lays the record (and, when ext is given, an extension record) out in this process
// and loads it into the crash context as the reporter loads the host's.
class LoadedRecord {
 public:
  LoadedRecord(const br_host::RecordSettings& settings, uintptr_t exceptionAddress,
               const std::vector<uint8_t>* ext = nullptr)
      : image_(br_host::LayoutBugInfo(settings)) {
    br_host::AsBugInfo(image_)->ExceptionRecord.ExceptionAddress =
        reinterpret_cast<void*>(exceptionAddress);
    if (ext) ext_ = *ext;
    CBugReportInfo::Instance().Reset();
    ResetReportFileNames();
    wchar_t bug[80], extArg[40];
    _snwprintf(bug, 80, L"/buginfo:0:0:%p:%lu", image_.data(), GetCurrentProcessId());
    _snwprintf(extArg, 40, L"/extinfo:%p", ext_.data());
    std::vector<wchar_t*> argv = {const_cast<wchar_t*>(L"BugReport.exe"), bug};
    if (ext) argv.push_back(extArg);
    loaded_ = CBugReportInfo::Instance().PaseCmdLine(static_cast<int>(argv.size()), argv.data(),
                                                       /*allowOwnProcess=*/true);
  }
  ~LoadedRecord() {
    CBugReportInfo::Instance().Reset();
    ResetReportFileNames();
  }
  bool loaded() const { return loaded_; }

 private:
  std::vector<uint8_t> image_;
  std::vector<uint8_t> ext_;
  bool loaded_ = false;
};

// The pairs of a message text in their order.
inline std::vector<std::pair<std::string, std::string>> Pairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    size_t eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

inline std::map<std::string, std::string> FieldMap(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& p : Pairs(text)) out[p.first] = p.second;
  return out;
}

inline std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& p : Pairs(text)) out.push_back(p.first);
  return out;
}

inline br_host::RecordSettings SampleSettings(uint32_t uin = 10007) {
  br_host::RecordSettings s;
  s.appName = L"ProtoHost";
  s.appCallName = L"Proto Host";
  s.restartPath = L"C:\\x\\ProtoHost.exe";
  s.exePath = L"C:\\x\\ProtoHost.exe";
  s.uin = uin;
  s.lcid = 2052;
  s.verMajor = 3;
  s.verMinor = 12;
  s.verBuild = 345;
  return s;
}

// Accepts one connection on 127.0.0.1 (a port the system picks) and plays one server:
// kAnswer reads one request (headers and Content-Length body), then sends `reply` and
// closes, or, with holdMs, keeps the connection silent that long first; kTrickleHead
// reads the request and sends `reply` one byte every 100 ms, kTrickleBody its head at
// once and the rest so; kNoRead never reads at all and holds the connection. Every
// wait of the server is bounded (holdMs, 20-s socket limits) and ends when the server
// is destroyed, so a test never hangs on it.
class OneShotHttpServer {
 public:
  enum class Mode { kAnswer, kTrickleHead, kTrickleBody, kNoRead };

  explicit OneShotHttpServer(std::string reply, DWORD holdMs = 0, Mode mode = Mode::kAnswer)
      : reply_(std::move(reply)), holdMs_(holdMs), mode_(mode) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotHttpServer() {
    stop_.Set();
    closesocket(listener_);
    if (thread_.joinable()) thread_.join();
    WSACleanup();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The raw request once the server has answered (empty before).
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Waits up to ms for the socket to become readable (or, with write, writable),
  // looking at stop_ every 50 ms.
  bool Ready(SOCKET s, DWORD ms, bool write = false) {
    for (DWORD waited = 0; !stop_.IsSet() && waited < ms; waited += 50) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval tv = {0, 50000};
      int n = write ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv);
      if (n != 0) return n > 0;
    }
    return false;
  }
  void Hold(DWORD ms) { stop_.WaitFor(ms); }
  void ReadRequest(SOCKET s) {
    char buf[4096];
    size_t bodyStart = std::string::npos, expected = 0;
    while (Ready(s, 20000)) {
      int n = recv(s, buf, sizeof(buf), 0);
      if (n <= 0) break;
      request_.append(buf, n);
      if (bodyStart == std::string::npos) {
        size_t end = request_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        bodyStart = end + 4;
        size_t at = request_.find("Content-Length: ");
        if (at != std::string::npos && at < end) expected = std::stoul(request_.substr(at + 16));
      }
      if (request_.size() >= bodyStart + expected) break;
    }
  }
  void Serve() {
    if (!Ready(listener_, 60000)) return;
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    DWORD limit = 20000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
    if (mode_ == Mode::kNoRead) {
      Hold(holdMs_);
    } else if (mode_ == Mode::kTrickleHead || mode_ == Mode::kTrickleBody) {
      ReadRequest(s);
      size_t i = 0;
      if (mode_ == Mode::kTrickleBody) {
        i = reply_.find("\r\n\r\n") + 4;
        send(s, reply_.data(), static_cast<int>(i), 0);
      }
      for (; i < reply_.size() && Ready(s, 20000, true); ++i) {
        if (send(s, &reply_[i], 1, 0) != 1) break;
        Hold(100);
      }
    } else {
      ReadRequest(s);
      Hold(holdMs_);
      if (!stop_.IsSet()) send(s, reply_.data(), static_cast<int>(reply_.size()), 0);
      shutdown(s, SD_SEND);
    }
    closesocket(s);
  }

  std::string reply_;
  DWORD holdMs_;
  Mode mode_;
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  br_test::StopSignal stop_;
  std::thread thread_;
  std::string request_;
};

inline std::string HttpOk(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace protocol_test
