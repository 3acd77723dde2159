// The assist tool: download over loopback, the signature check through WinVerifyTrust
// against a test root in this prefix's root store, and the start with its command line
// only when every check passed.
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>
#include <wincrypt.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/scoped_handle.h"
#include "deployment_config.h"
#include "protocol/assist_tool.h"
#include "protocol/follow_up_support.h"
#include "support/test_util.h"

namespace {

using follow_up_test::LogMark;
using follow_up_test::Recording;

// The value ends in a backslash, so callers append a bare file name to it.
std::wstring SigningDir() { return br_test::BinDir() + L"follow_up_signing\\"; }

// The result of the read is dropped here, so an empty string is the caller's sign that a sample is
// missing. SetUp and the download tests that compare or cut the bytes assert on that before using
// them.
std::string ReadSigned(const wchar_t* name) {
  std::string bytes;
  br_test::ReadFileBytes(SigningDir() + name, &bytes);
  return bytes;
}

// The test root, in the current user's "Root" store of this build's prefix for the
// length of the run.
class TestRootEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    der_ = ReadSigned(L"root.der");
    ASSERT_FALSE(der_.empty()) << "signing material missing: run protocol_follow_up_signing";
    ASSERT_TRUE(follow_up_test::AddTestRoot(der_)) << GetLastError();
  }
  void TearDown() override { follow_up_test::RemoveTestRoot(der_); }

 private:
  std::string der_;
};
// Registered while globals are initialised, so the root is in place before the first test runs.
// GoogleTest owns the object and deletes it, so nothing here may.
testing::Environment* const kRoot = testing::AddGlobalTestEnvironment(new TestRootEnvironment);

// One-connection-at-a-time HTTP server on the build's assist port: answers every
// request with `reply`, cut after `sendBytes` when set, says nothing at all, sends
// `reply` and then one more byte every 100 ms until stopped, or sends `reply` one byte
// every 100 ms. No call of it blocks: every wait looks at the stop flag every 50 ms and
// a client that stops reading for 20 s is dropped, so its destructor always returns.
class LoopbackServer {
 public:
  enum class Mode { kReply, kSilent, kTrickle, kTrickleHead };

  LoopbackServer(std::string reply, Mode mode = Mode::kReply, size_t sendBytes = std::string::npos)
      : reply_(std::move(reply)), mode_(mode), sendBytes_(sendBytes) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Each case listens anew on the same port while the last one's connections wait
    // out their close.
    BOOL reuse = TRUE;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), sizeof(reuse));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(Port()));
    ok_ = listen_ != INVALID_SOCKET &&
          bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          listen(listen_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    stop_.Set();
    br_test::Deadline bound(60000, "the assist test's loopback server to stop");
    if (thread_.joinable()) thread_.join();
    if (listen_ != INVALID_SOCKET) closesocket(listen_);
    WSACleanup();
  }
  bool ok() const { return ok_; }
  int requests() const { return requests_; }

  // The port of the build's assist host (8080 when it names none).
  static int Port() {
    std::string host = BR_ASSIST_HOST_A;
    size_t scheme = host.find("://");
    if (scheme != std::string::npos) host.erase(0, scheme + 3);
    size_t colon = host.find(':');
    return colon == std::string::npos ? kAssistToolDefaultPort : atoi(host.c_str() + colon + 1);
  }

  // Content-Length always states the full body size. A reply cut by `sendBytes` therefore
  // announces more than it delivers, which is what the cut-short case relies on.
  static std::string Reply(const std::string& body, const char* status = "200 OK") {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/octet-stream\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  // A reply whose end is the end of the connection.
  static std::string UnsizedReply(const std::string& body) {
    // Without a Content-Length the client cannot refuse by announced size and has to count while
    // it reads.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  bool Ready(SOCKET s, bool write = false) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = {0, 50000};
    return (write ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv)) > 0;
  }
  // Sends n bytes unless stopped or the client takes nothing for 20 s.
  bool SendAll(SOCKET s, const char* data, size_t n) {
    DWORD idle = 0;
    for (size_t sent = 0; sent < n && !stop_.IsSet();) {
      if (!Ready(s, true)) {
        if ((idle += 50) > 20000) return false;
        continue;
      }
      idle = 0;
      int r = send(s, data + sent, static_cast<int>(n - sent < 65536 ? n - sent : 65536), 0);
      if (r < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
      if (r <= 0) return false;
      sent += r;
    }
    return !stop_.IsSet();
  }
  void Pause(DWORD ms) { stop_.WaitFor(ms); }
  void Run() {
    while (!stop_.IsSet()) {
      if (!Ready(listen_)) continue;
      SOCKET s = accept(listen_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      u_long nonBlocking = 1;
      ioctlsocket(s, FIONBIO, &nonBlocking);
      std::string request;
      char buf[2048];
      while (!stop_.IsSet() && request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        if (!Ready(s)) continue;
        int n = recv(s, buf, sizeof(buf), 0);
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (n <= 0) break;
        request.append(buf, n);
      }
      ++requests_;
      if (mode_ == Mode::kSilent) {
        stop_.WaitFor(120000);  // holds the connection until the case is over
      } else if (mode_ == Mode::kTrickle) {
        if (SendAll(s, reply_.data(), reply_.size()))
          while (SendAll(s, "x", 1)) Pause(100);
      } else if (mode_ == Mode::kTrickleHead) {
        for (size_t i = 0; i < reply_.size() && SendAll(s, &reply_[i], 1); ++i) Pause(100);
      } else {
        SendAll(s, reply_.data(), sendBytes_ < reply_.size() ? sendBytes_ : reply_.size());
        shutdown(s, SD_SEND);
      }
      closesocket(s);
    }
  }

  std::string reply_;
  Mode mode_;
  size_t sendBytes_;
  SOCKET listen_ = INVALID_SOCKET;
  bool ok_ = false;
  br_test::StopSignal stop_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class Internet {
 public:
  // A direct session ignores any proxy set on the machine, which could otherwise answer in place
  // of the loopback server.
  Internet() : h_(InternetOpenA("Nuvo Bug Report Tool", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)) {}
  HINTERNET get() const { return h_.get(); }

 private:
  br::ScopedInternetHandle h_;
};

struct Sample {
  const wchar_t* file;
  // Log text VerifyTool gives for it. An untrusted root fails WinVerifyTrust itself on
  // Windows; Wine's passes it and the chain check refuses it.
  const wchar_t* why;
  // Null when there is only one acceptable text; the test checks for that before comparing.
  const wchar_t* orWhy;
};

#define NOT_BY L"], not by [" BR_PUBLISHER_NAME_W L"]"

// Every way a file can fail the check; none of them may be started. The look-alikes
// hold the publisher's name, or differ from it in letter case only.
const Sample kUntrusted[] = {
    {L"wrong_publisher.exe", L"signed by [Other Maker Ltd" NOT_BY, nullptr},
    {L"lookalike_contains.exe", L"signed by [Not " BR_PUBLISHER_NAME_W L" Ltd" NOT_BY, nullptr},
    {L"lookalike_suffix.exe", L"signed by [" BR_PUBLISHER_NAME_W L"x" NOT_BY, nullptr},
    {L"lookalike_case.exe", NOT_BY, nullptr},
    {L"two_names.exe", NOT_BY, nullptr},
    {L"untrusted_root.exe", L"signature not valid", L"chain does not end in a trusted root"},
    {L"altered.exe", L"signature not valid", nullptr},
    {L"cut_short.exe", L"signature not valid", nullptr},
    {L"unsigned.exe", L"signature not valid", nullptr},
    {L"error_page.exe", L"signature not valid", nullptr},
};

// Copies a sample to a folder of the test's own under the tool's name.
std::wstring Stage(const wchar_t* sample, const std::wstring& folder) {
  std::wstring dir = br_test::MakeTempSubdir(folder);
  std::wstring path = dir + kAssistToolFileName;
  // An earlier copy in the folder may be overwritten. EXPECT is used because ASSERT returns
  // without a value and does not compile in a function that returns a path.
  EXPECT_TRUE(CopyFileW((SigningDir() + sample).c_str(), path.c_str(), FALSE)) << GetLastError();
  return path;
}

// Whether Wine's WinVerifyTrust accepts a properly signed file at all; the positive
// cases are skipped (with the reason) when it does not.
bool GoodSignatureVerifies(std::string* why) {
  // Marks the log before the check, so that `why` gathers just the lines this check wrote, joined
  // with "; ". It is appended to only when the check fails.
  LogMark mark;
  if (VerifyTool(SigningDir() + L"good.exe")) return true;
  for (const std::wstring& line : mark.Since()) *why += br_test::Narrow(line) + "; ";
  return false;
}

TEST(AssistToolTest, UrlCarriesThePortOrTheSchemesDefault) {
  EXPECT_EQ(AssistToolUrlFor("127.0.0.1:18915"), "http://127.0.0.1:18915/site_media/NuvoTroubleShoot.exe");
  EXPECT_EQ(AssistToolUrlFor("dl.example.net"), "http://dl.example.net:8080/site_media/NuvoTroubleShoot.exe");
  // Over TLS the scheme's own port, unless one is named.
  EXPECT_EQ(AssistToolUrlFor("https://dl.example.net"), "https://dl.example.net/site_media/NuvoTroubleShoot.exe");
  EXPECT_EQ(AssistToolUrlFor("https://dl.example.net:8443"),
            "https://dl.example.net:8443/site_media/NuvoTroubleShoot.exe");
  EXPECT_EQ(AssistToolUrl(), AssistToolUrlFor(BR_ASSIST_HOST_A));
}

TEST(AssistToolTest, VerifyRefusesEveryBadFileWithItsReason) {
  for (const Sample& s : kUntrusted) {
    SCOPED_TRACE(br_test::Narrow(s.file));
    // A mark per sample keeps a "signature not valid" logged for one file from satisfying the
    // check on the next.
    LogMark mark;
    EXPECT_FALSE(VerifyTool(SigningDir() + s.file));
    EXPECT_TRUE(mark.Logged(s.why) || (s.orWhy && mark.Logged(s.orWhy))) << mark.Text();
  }
  LogMark mark;
  // A missing file has to fail at the open step, with a log text of its own, before any signature
  // is looked at.
  EXPECT_FALSE(VerifyTool(SigningDir() + L"no_such_file.exe"));
  EXPECT_TRUE(mark.Logged(L"VerifyTool: open")) << mark.Text();
}

TEST(AssistToolTest, VerifyAcceptsExactlyThePublisherUnderTheTrustedRoot) {
  std::string why;
  if (!GoodSignatureVerifies(&why)) GTEST_SKIP() << "Wine's WinVerifyTrust refuses a properly signed file: " << why;
  std::wstring path = SigningDir() + L"good.exe";
  br::ScopedFileHandle lock(LockToolFile(path));
  ASSERT_TRUE(lock);
  EXPECT_TRUE(VerifyToolFile(path, lock.get(), {BR_PUBLISHER_NAME_W, ""}));
  // The configured name must be the signer's whole name, letter case included.
  std::wstring upper = BR_PUBLISHER_NAME_W;
  CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
  std::wstring part(BR_PUBLISHER_NAME_W);
  part.pop_back();
  for (const std::wstring& other : {upper, part, std::wstring(BR_PUBLISHER_NAME_W) + L" ", std::wstring()}) {
    SCOPED_TRACE(br_test::Narrow(other));
    EXPECT_FALSE(VerifyToolFile(path, lock.get(), {other, ""}));
  }
}

// The key pin as openssl computes it (the signing script) is the one we compute, it
// lets the publisher's key through and stops the same name under another key.
TEST(AssistToolTest, KeyPinAcceptsOnlyThePinnedKey) {
  std::string why;
  if (!GoodSignatureVerifies(&why)) GTEST_SKIP() << "Wine's WinVerifyTrust refuses a properly signed file: " << why;
  std::string pin = ReadSigned(L"publisher.pin");
  ASSERT_EQ(pin.size(), 44u) << pin;
  std::string pem = ReadSigned(L"good.pem");
  std::string der;
  DWORD size = 0;
  ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
  der.resize(size);
  ASSERT_TRUE(CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                                   reinterpret_cast<BYTE*>(&der[0]), &size, nullptr, nullptr));
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  ASSERT_TRUE(cert);
  EXPECT_EQ(KeyPinOf(cert), pin);
  CertFreeCertificateContext(cert);

  const Publisher pinned = {BR_PUBLISHER_NAME_W, pin};
  struct Case {
    const wchar_t* file;
    bool unpinned;  // accepted without a pin
    bool withPin;
  } const cases[] = {{L"good.exe", true, true}, {L"other_key.exe", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(br_test::Narrow(c.file));
    std::wstring path = SigningDir() + c.file;
    br::ScopedFileHandle lock(LockToolFile(path));
    ASSERT_TRUE(lock);
    EXPECT_EQ(VerifyToolFile(path, lock.get(), {BR_PUBLISHER_NAME_W, ""}), c.unpinned);
    LogMark mark;
    EXPECT_EQ(VerifyToolFile(path, lock.get(), pinned), c.withPin);
    if (!c.withPin) {
      EXPECT_TRUE(mark.Logged(L"is not the pinned key " + br_test::Widen(pin))) << mark.Text();
    }
  }
}

// The revoked signer's certificate names its CRL on the assist port. With the CRL to
// be had the tool is refused; without it (nothing serves the CRL) its revocation is
// unknown, which is logged and let through.
TEST(AssistToolTest, RevokedSignerIsRefusedWhereItsCrlCanBeHad) {
  std::string why;
  if (!GoodSignatureVerifies(&why)) GTEST_SKIP() << "Wine's WinVerifyTrust refuses a properly signed file: " << why;
  std::wstring path = SigningDir() + L"revoked.exe";
  br::ScopedFileHandle lock(LockToolFile(path));
  ASSERT_TRUE(lock);
  {
    LogMark mark;
    EXPECT_TRUE(VerifyToolFile(path, lock.get(), DeployedPublisher())) << mark.Text();
    EXPECT_TRUE(mark.Logged(L"revocation unknown")) << mark.Text();
  }
  LoopbackServer crl(LoopbackServer::Reply(ReadSigned(L"revoked.crl")));
  ASSERT_TRUE(crl.ok()) << "assist port " << LoopbackServer::Port() << " busy";
  LogMark mark;
  EXPECT_FALSE(VerifyToolFile(path, lock.get(), DeployedPublisher())) << mark.Text();
  EXPECT_TRUE(mark.Logged(L"signer or its chain is revoked")) << mark.Text();
  EXPECT_GE(crl.requests(), 1);
}

TEST(AssistToolTest, LockedFileCannotBeReplacedButStarts) {
  // An unsigned sample will do, as this test is about file sharing and never asks for the
  // signature.
  std::wstring path = Stage(L"unsigned.exe", L"lock");
  br::ScopedFileHandle lock(LockToolFile(path));
  ASSERT_TRUE(lock);
  // The writer itself offers to share reading and writing, so a refusal can only come from what
  // the lock denies others.
  br::ScopedFileHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer);
  // Deleting and renaming both need delete access, which the lock must withhold too; otherwise the
  // checked file could be moved aside and another put under its name.
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_FALSE(MoveFileW(path.c_str(), (path + L".old").c_str()));
  std::string bytes;
  EXPECT_TRUE(br_test::ReadFileBytes(path, &bytes));
  // The check-then-start sequence needs the start to work while the lock is held.
  Recording rec(L"locked_start");
  br_test::ProcessResult r = br_test::RunProcess(br_test::Quote(path) + L" x", 30000);
  EXPECT_TRUE(r.started) << GetLastError();
  EXPECT_EQ(rec.Lines().size(), 1u);
}

TEST(AssistToolTest, RunStartsOnlyATrustedTool) {
  for (const Sample& s : kUntrusted) {
    SCOPED_TRACE(br_test::Narrow(s.file));
    std::wstring path = Stage(s.file, L"run_bad");
    Recording rec(L"run_bad");
    LogMark mark;
    EXPECT_FALSE(RunAssistTool(path, 12345, L"0123456789ABCDEF0123456789ABCDEF", DeployedPublisher()));
    EXPECT_TRUE(mark.Logged(L"DownloadAssitTools: nuvohelper is not trusted")) << mark.Text();
    EXPECT_TRUE(rec.Lines().empty());
    EXPECT_TRUE(br_test::FileExists(path));  // neither started nor deleted
  }
  std::string why;
  if (!GoodSignatureVerifies(&why)) GTEST_SKIP() << "Wine's WinVerifyTrust refuses a properly signed file: " << why;
  std::wstring path = Stage(L"good.exe", L"run_good");
  Recording rec(L"run_good");
  LogMark mark;
  EXPECT_TRUE(RunAssistTool(path, 4000000000u, L"0123456789ABCDEF0123456789ABCDEF", DeployedPublisher()));
  EXPECT_TRUE(mark.Logged(L"DownloadAssistTools: launch nuvohelper successfully.")) << mark.Text();
  ASSERT_EQ(rec.Lines().size(), 1u);
  EXPECT_EQ(rec.Lines()[0], L"\"" + path + L"\" 4000000000 0123456789ABCDEF0123456789ABCDEF");
}

TEST(AssistToolTest, DownloadKeepsTheServedBytes) {
  std::string tool = ReadSigned(L"good.exe");
  ASSERT_FALSE(tool.empty());
  LoopbackServer server(LoopbackServer::Reply(tool));
  ASSERT_TRUE(server.ok()) << "cannot listen on the assist port " << LoopbackServer::Port();
  Internet internet;
  std::wstring path = br_test::MakeTempSubdir(L"dl_ok") + kAssistToolFileName;
  ASSERT_TRUE(FetchAssistToolFrom(internet.get(), AssistToolUrl(), path));
  std::string got;
  ASSERT_TRUE(br_test::ReadFileBytes(path, &got));
  EXPECT_EQ(got, tool);
}

TEST(AssistToolTest, DownloadFailuresEndWithTheirLogLine) {
  std::string tool = ReadSigned(L"good.exe");
  ASSERT_FALSE(tool.empty());
  std::string full = LoopbackServer::Reply(tool);
  size_t headerBytes = full.size() - tool.size();
  struct Case {
    const char* name;
    std::string reply;
    LoopbackServer::Mode mode;
    size_t sendBytes;
    uint32_t maxBytes;
    const wchar_t* logged;
  } cases[] = {
      {"empty", LoopbackServer::Reply(""), LoopbackServer::Mode::kReply, std::string::npos,
       kAssistToolMaxBytes, L"FetchAssistTool: empty download"},
      {"cut short", full, LoopbackServer::Mode::kReply, headerBytes + tool.size() / 2,
       kAssistToolMaxBytes, L"FetchAssistTool: download cut short"},
      {"announced too large", full, LoopbackServer::Mode::kReply, std::string::npos, 4096,
       L"bytes is over the limit 4096"},
      {"unannounced too large", LoopbackServer::UnsizedReply(tool), LoopbackServer::Mode::kReply,
       std::string::npos, 4096, L"FetchAssistTool: download over the limit 4096"},
      // WinINet's own receive limit and the deadline are both 3 s here: either ends it.
      {"silent server", "", LoopbackServer::Mode::kSilent, 0, kAssistToolMaxBytes,
       L"FetchAssistTool: "},
      {"trickle", LoopbackServer::UnsizedReply("MZ"), LoopbackServer::Mode::kTrickle, 0,
       kAssistToolMaxBytes, L"FetchAssistTool: no end within 3000 ms, given up"},
      // One byte of the head every 100 ms: no WinINet limit ever fires, only the deadline.
      {"trickled head", LoopbackServer::Reply(std::string(200, 'x')), LoopbackServer::Mode::kTrickleHead,
       0, kAssistToolMaxBytes, L"FetchAssistTool: no end within 3000 ms, given up"},
  };
  Internet internet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.reply, c.mode, c.sendBytes);
    ASSERT_TRUE(server.ok()) << "cannot listen on the assist port " << LoopbackServer::Port();
    std::wstring path = br_test::MakeTempSubdir(L"dl_bad") + kAssistToolFileName;
    LogMark mark;
    {
      br_test::Deadline bound(120000, std::string("FetchAssistToolFrom to return (") + c.name + ")");
      ULONGLONG start = GetTickCount64();
      EXPECT_FALSE(FetchAssistToolFrom(internet.get(), AssistToolUrl(), path, c.maxBytes, 3000));
      // The 3-s deadline holds, well inside WinINet's own 15- and 30-s limits.
      EXPECT_LT(GetTickCount64() - start, 20000u) << mark.Text();
    }
    EXPECT_TRUE(mark.Logged(c.logged)) << mark.Text();
  }
  // Nobody listening.
  LogMark mark;
  std::wstring path = br_test::MakeTempSubdir(L"dl_none") + kAssistToolFileName;
  EXPECT_FALSE(FetchAssistToolFrom(internet.get(), AssistToolUrl(), path, kAssistToolMaxBytes, 3000));
  EXPECT_TRUE(mark.Logged(L"FetchAssistTool: request")) << mark.Text();
}

// The whole road over loopback: what the server sends is started only when trusted.
TEST(AssistToolTest, ServedToolIsStartedOnlyWhenTrusted) {
  struct Case {
    const wchar_t* sample;
    const char* status;
    bool started;
  } cases[] = {
      {L"error_page.exe", "404 Not Found", false},
      {L"altered.exe", "200 OK", false},
      {L"wrong_publisher.exe", "200 OK", false},
      {L"good.exe", "200 OK", true},
  };
  std::string why;
  bool goodVerifies = GoodSignatureVerifies(&why);
  Internet internet;
  for (const Case& c : cases) {
    SCOPED_TRACE(br_test::Narrow(c.sample));
    if (c.started && !goodVerifies) GTEST_SKIP() << "Wine's WinVerifyTrust refuses a properly signed file: " << why;
    LoopbackServer server(LoopbackServer::Reply(ReadSigned(c.sample), c.status));
    ASSERT_TRUE(server.ok()) << "cannot listen on the assist port " << LoopbackServer::Port();
    std::wstring path = br_test::MakeTempSubdir(L"served") + kAssistToolFileName;
    ASSERT_TRUE(FetchAssistToolFrom(internet.get(), AssistToolUrl(), path));
    Recording rec(L"served");
    EXPECT_EQ(RunAssistTool(path, 7, L"ABCDEF", DeployedPublisher()), c.started);
    EXPECT_EQ(rec.Lines().size(), c.started ? 1u : 0u);
  }
}

TEST(AssistToolTest, FolderIsCreatedOnlyAsTheLastLevel) {
  wchar_t appData[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, TRUE));
  std::wstring misc = std::wstring(appData) + L"\\Velmora\\Nuvo\\Misc";
  std::wstring dir = misc + L"\\NuvoTroubleShoot\\";
  // Takes away Misc with all below it, so the next call finds the parent folder missing and must
  // return an empty path instead of building the chain.
  br_test::RemoveTree(misc);
  EXPECT_EQ(AssistToolDir(), L"");
  // CreateDirectoryW makes one level per call, so parents come first. Its result is ignored
  // because a level that already exists makes it fail.
  for (const wchar_t* level : {L"\\Velmora", L"\\Velmora\\Nuvo", L"\\Velmora\\Nuvo\\Misc"})
    CreateDirectoryW((std::wstring(appData) + level).c_str(), nullptr);
  EXPECT_EQ(AssistToolDir(), dir);
  EXPECT_EQ(AssistToolDir(), dir);  // an existing folder is fine too
  DWORD attrs = GetFileAttributesW(dir.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
  // first.
  EXPECT_TRUE(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY));
}

}  // namespace
