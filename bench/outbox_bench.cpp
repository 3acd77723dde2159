// The detail upload's memory and the outbox's delivery time, against a loopback sink
// that reads each request whole and answers 200.
//
//   outbox_bench              the table: for packages of 5 KiB, 200 KiB and 5 MiB, the
//                             peak private bytes of a process that sends one upload
//                             the old way (the body built whole in memory, sent with
//                             HttpSendRequest) and through the outbox (encoded into its
//                             file in pieces, sent from the file in chunks); then the
//                             time to deliver 20 waiting messages from the outbox
//   outbox_bench child <memory|outbox> <bytes> <port>   one measured send
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "encoding/payload_codec.h"
#include "encoding/payload_stream.h"
#include "protocol/http_transport.h"
#include "protocol/outbox.h"
#include "protocol/outbox_delivery.h"
#include "protocol/report_client.h"
#include "protocol/report_fields.h"

namespace {

SIZE_T PrivateNow() {
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof(counters));
  // Wine keeps no peak of its own that follows the heap: the sampler below does.
  return counters.PrivateUsage > counters.PeakPagefileUsage ? counters.PrivateUsage
                                                            : counters.PeakPagefileUsage;
}

// The highest private bytes seen, sampled every millisecond while it lives.
class PeakSampler {
 public:
  PeakSampler() : peak_(PrivateNow()), thread_([this] {
    while (!stop_) {
      SIZE_T now = PrivateNow();
      if (now > peak_) peak_ = now;
      Sleep(1);
    }
  }) {}
  SIZE_T Stop() {
    stop_ = true;
    thread_.join();
    SIZE_T now = PrivateNow();
    return now > peak_ ? now : peak_.load();
  }

 private:
  std::atomic<SIZE_T> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads requests (head and Content-Length body, discarded) and answers 200, until stopped.
class Sink {
 public:
  Sink() {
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
    listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Sink() {
    closesocket(listener_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      std::string head;
      char buf[65536];
      size_t expected = 0, got = 0;
      bool inBody = false;
      for (;;) {
        int n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        if (!inBody) {
          head.append(buf, n);
          size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          size_t at = head.find("Content-Length: ");
          expected = at == std::string::npos ? 0 : strtoul(head.c_str() + at + 16, nullptr, 10);
          got = head.size() - end - 4;
          inBody = true;
        } else {
          got += n;
        }
        if (got >= expected) break;
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
      send(s, reply, sizeof(reply) - 1, 0);
      shutdown(s, SD_BOTH);
      closesocket(s);
    }
  }
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
};

std::string UrlOf(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/bugreport "; }

// The fields around the package, about the size of a real upload's.
std::string Head() {
  std::string head = "AppName=TmV0SG9zdA%3D%3D&AppVer=1020003&Cmd=4&CrashInfo=QUJD&UIN=10007&Version=3";
  head += "&detail1=" + std::string(8000, 'R');
  return head;
}

int Child(const std::wstring& mode, size_t bytes, int port) {
  std::string package(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) package[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string head = Head();
  const SIZE_T before = PrivateNow();
  PeakSampler sampler;
  bool ok = false;
  if (mode == L"memory") {
    // As the upload was sent before the outbox: the text, then the body, whole.
    std::string text = head + "&detail2=" + UrlEncodeBase64(package.data(), package.size());
    std::string body = MakeRequestBody(1, text);
    HINTERNET connect = nullptr, request = nullptr;
    ok = OpenReportRequest(ReportClient::Instance().Internet(), UrlOf(port), &connect, &request);
    if (ok) {
      ReportExchange exchange(connect, request);
      ok = exchange.Send(std::move(body));
    }
  } else {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    Outbox outbox(std::wstring(temp) + L"outbox_bench\\", DefaultOutboxLimits());
    OutboxMessage message;
    PlainSource source = [&](const PlainSink& put) {
      if (!put(head.data(), head.size()) || !put("&detail2=", 9)) return false;
      return ForEachUrlBase64Piece(package.data(), package.size(), 48 * 1024,
                                   [&put](const std::string& p) { return put(p.data(), p.size()); });
    };
    ok = outbox.Add(4, 1, source, false, &message) &&
         SendOutboxMessage(ReportClient::Instance().Internet(), UrlOf(port), outbox, &message, false,
                           nullptr).result == DeliveryResult::kDelivered;
  }
  const SIZE_T peak = sampler.Stop();
  printf("%d %lu %lu\n", ok ? 1 : 0, static_cast<unsigned long>(before), static_cast<unsigned long>(peak));
  return ok ? 0 : 1;
}

bool RunChild(const std::wstring& mode, size_t bytes, int port, unsigned long* before, unsigned long* peak) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" child " + mode + L" " + std::to_wstring(bytes) +
                         L" " + std::to_wstring(port);
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  CreatePipe(&read, &write, &sa, 0);
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {sizeof(si)};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(write);
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(read, buf, sizeof(buf), &n, nullptr) && n > 0) out.append(buf, n);
  WaitForSingleObject(pi.hProcess, 120000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(read);
  int ok = 0;
  return sscanf(out.c_str(), "%d %lu %lu", &ok, before, peak) == 3 && ok == 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && wcscmp(argv[1], L"child") == 0)
    return Child(argv[2], static_cast<size_t>(_wtoi(argv[3])), _wtoi(argv[4]));
  Sink sink;
  printf("package      way      peak private  above start  above start / package\n");
  for (size_t bytes : {size_t(5) << 10, size_t(200) << 10, size_t(5) << 20}) {
    for (const wchar_t* mode : {L"memory", L"outbox"}) {
      unsigned long before = 0, peak = 0;
      if (!RunChild(mode, bytes, sink.Port(), &before, &peak)) {
        printf("%8zu  %ls  failed\n", bytes, mode);
        continue;
      }
      printf("%8zu B  %-7ls  %9.1f MB  %8.2f MB  %6.2f\n", bytes, mode, peak / 1e6, (peak - before) / 1e6,
             double(peak - before) / bytes);
    }
  }
  // 20 waiting messages of a first report's size, delivered one after the other.
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  Outbox outbox(std::wstring(temp) + L"outbox_bench_20\\", DefaultOutboxLimits());
  const std::string text = "Cmd=3&" + std::string(400, 'x');
  for (int i = 0; i < 20; ++i) {
    OutboxMessage m;
    outbox.Add(3, 1, WholeText(text), false, &m);
  }
  const ULONGLONG start = GetTickCount64();
  int delivered = 0;
  for (const std::wstring& path : outbox.Pending()) {
    OutboxMessage m;
    if (outbox.Open(path, &m) &&
        SendOutboxMessage(ReportClient::Instance().Internet(), UrlOf(sink.Port()), outbox, &m, false, nullptr)
                .result == DeliveryResult::kDelivered)
      ++delivered;
  }
  printf("20 waiting messages: %d delivered in %llu ms\n", delivered,
         static_cast<unsigned long long>(GetTickCount64() - start));
  return 0;
}
