/*
 * Works out the download URL and local folder of a helper program, downloads it over HTTP, checks
 * its signature and runs it. A path links the steps: AssistToolDir gives the folder,
 * FetchAssistToolFrom fills a file, and RunAssistTool verifies and starts the file it is given.
 * The caller has to run them in that order and go on only after a download that answered true.
 * RunAssistTool needs no earlier VerifyTool call, since it locks, verifies and starts the program
 * itself.
 */
#include "protocol/assist_tool.h"

#include <shlobj.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

#include "base/scoped_handle.h"
#include "deployment_config.h"
#include "logging/log.h"
#include "protocol/program_launch.h"

namespace {

std::wstring Lower(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(&text[0], static_cast<DWORD>(text.size()));
  return text;
}

// Closes the verification state on every path, also when the verify step failed.
class TrustState {
 public:
  explicit TrustState(WINTRUST_DATA* data) : data_(data) {}
  ~TrustState() {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // Closing frees the state that the verify call allocated, and with it the provider, signer and
    // certificate records read from it, so none of their pointers may be kept beyond this.
    data_->dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, data_);
  }
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;

 private:
  WINTRUST_DATA* data_;
};

// The last certificate of the signer's chain is a trusted root. Windows marks it so in
// the provider data; Wine's provider never sets that mark, so the chain engine's own
// verdict on the same element and chain counts as well: a self-signed end found in the
// root store, with no break anywhere in the chain.
bool EndsInTrustedRoot(const CRYPT_PROVIDER_SGNR* signer, const CRYPT_PROVIDER_CERT* last) {
  if (!last) return false;
  if (last->fTrustedRoot) return true;
  const CERT_CHAIN_ELEMENT* element = last->pChainElement;
  const CERT_CHAIN_CONTEXT* chain = signer->pChainContext;
  if (!element || !chain || element->pCertContext != last->pCert) return false;
  // The set is tested on the end element and on the whole chain, so an expired intermediate
  // certificate fails the chain test even when the root has no error of its own.
  const DWORD broken = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                       CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC |
                       CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED |
                       CERT_TRUST_IS_EXPLICIT_DISTRUST;
  return (element->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) &&
         !(element->TrustStatus.dwErrorStatus & broken) &&
         !(chain->TrustStatus.dwErrorStatus & broken);
}

}  // namespace

// A colon means the port is already given: "host:81" is kept as it is, while "host" gets
// kAssistToolDefaultPort. The path is appended with no separator added.
std::string AssistToolUrlFor(const std::string& hostPort) {
  std::string url = "http://" + hostPort;
  if (hostPort.find(':') == std::string::npos) url += ":" + std::to_string(kAssistToolDefaultPort);
  return url + kAssistToolUrlPath;
}

std::string AssistToolUrl() { return AssistToolUrlFor(BR_ASSIST_HOST_A); }

std::wstring AssistToolDir() {
  wchar_t buf[MAX_PATH + 1] = {};
  if (!SHGetSpecialFolderPathW(GetDesktopWindow(), buf, CSIDL_APPDATA, TRUE)) {
    Log(BR_LOG_MODULE, L"AssistToolDir: no application-data folder %lu", GetLastError());
    return std::wstring();
  }
  std::wstring dir = buf;
  if (dir.empty() || dir.back() != L'\\') dir += L'\\';
  dir += L"Velmora\\Nuvo\\Misc\\NuvoTroubleShoot";
  DWORD attrs = GetFileAttributesW(dir.c_str());
  bool exists = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  // CreateDirectoryW makes the last level only, so the folders above NuvoTroubleShoot must already
  // exist. A plain file of that name also fails here, as it lacks the directory attribute.
  if (!exists && !CreateDirectoryW(dir.c_str(), nullptr)) {
    Log(BR_LOG_MODULE, L"AssistToolDir: create [%s] failed %lu", dir.c_str(), GetLastError());
    return std::wstring();
  }
  return dir + L"\\";
}

// Answers true only after the whole body has been written to path. The file is created or emptied
// before the connection is made, so after false it may be empty or partial and must not be used.
bool FetchAssistToolFrom(HINTERNET internet, const std::string& url, const std::wstring& path,
                         uint32_t maxBytes, DWORD totalMs) {
  URL_COMPONENTSA parts = {};
  parts.dwStructSize = sizeof(parts);
  char host[256] = {}, object[1024] = {};
  // The lengths go in as buffer sizes, and a host or path that does not fit makes the call fail.
  // Other schemes are refused because the request below is opened as plain HTTP.
  parts.lpszHostName = host;
  parts.dwHostNameLength = sizeof(host);
  parts.lpszUrlPath = object;
  parts.dwUrlPathLength = sizeof(object);
  if (!InternetCrackUrlA(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTP) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: bad url %S", url.c_str());
    return false;
  }
  br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: create [%s] failed %lu", path.c_str(), GetLastError());
    return false;
  }
  // A connection and request of our own rather than InternetOpenUrl: only a request
  // handle takes time-outs without changing them for the shared internet handle, and
  // WinINet (Wine's in particular) would otherwise wait for a silent server forever.
  br::ScopedInternetHandle connect(InternetConnectA(internet, host, parts.nPort, nullptr, nullptr,
                                                    INTERNET_SERVICE_HTTP, 0, 0));
  if (!connect) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: connect %S failed %lu", url.c_str(), GetLastError());
    return false;
  }
  const char* accept[] = {"*/*", nullptr};
  br::ScopedInternetHandle request(HttpOpenRequestA(
      connect.get(), "GET", object, "HTTP/1.1", nullptr, accept,
      INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES, 0));
  if (!request) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: open %S failed %lu", url.c_str(), GetLastError());
    return false;
  }
  // The smaller value caps each single wait: with totalMs at 3000 and a larger network limit,
  // every time-out is 3000 ms.
  DWORD timeout = kAssistToolNetTimeoutMs < totalMs ? kAssistToolNetTimeoutMs : totalMs;
  for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                       INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    InternetSetOptionA(request.get(), option, &timeout, sizeof(timeout));
  }
  // Started before the send, so connecting and waiting for the reply count towards totalMs. The
  // clock is read between calls, so one already waiting can overrun the total.
  ULONGLONG start = GetTickCount64();
  if (!HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: request %S failed %lu", url.c_str(), GetLastError());
    return false;
  }
  DWORD announced = 0, announcedSize = sizeof(announced);
  // A reply may carry no Content-Length; then only the running limit in the loop applies, and the
  // length comparison at the end is skipped.
  bool haveLength = HttpQueryInfoA(request.get(), HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                                   &announced, &announcedSize, nullptr) != FALSE;
  if (haveLength && announced > maxBytes) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: tool of %lu bytes is over the limit %lu", announced, maxBytes);
    return false;
  }
  uint32_t total = 0;
  char buf[1023];
  for (;;) {
    if (GetTickCount64() - start > totalMs) {
      Log(BR_LOG_MODULE, L"FetchAssistTool: download took longer than %lu ms", totalMs);
      return false;
    }
    // A read waits until its buffer is full, which a trickling server can stretch
    // without end; asking for what has arrived keeps every call short.
    DWORD available = 0;
    if (!InternetQueryDataAvailable(request.get(), &available, 0, 0)) {
      Log(BR_LOG_MODULE, L"FetchAssistTool: read failed %lu after %lu bytes", GetLastError(), total);
      return false;
    }
    if (available == 0) break;
    DWORD got = 0;
    if (!InternetReadFile(request.get(), buf, available < sizeof(buf) ? available : sizeof(buf), &got)) {
      Log(BR_LOG_MODULE, L"FetchAssistTool: read failed %lu after %lu bytes", GetLastError(), total);
      return false;
    }
    if (got == 0) break;
    // total never exceeds maxBytes, so the subtraction cannot wrap, whereas total + got could.
    // With maxBytes 1000 and total 900, a block of 200 fails against the 100 left, before it is
    // written.
    if (got > sizeof(buf) || got > maxBytes - total) {
      Log(BR_LOG_MODULE, L"FetchAssistTool: download over the limit %lu", maxBytes);
      return false;
    }
    DWORD written = 0;
    if (!WriteFile(file.get(), buf, got, &written, nullptr) || written != got) {
      Log(BR_LOG_MODULE, L"FetchAssistTool: write failed %lu", GetLastError());
      return false;
    }
    total += got;
  }
  if (total == 0) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: empty download");
    return false;
  }
  // A connection that closes early can look like a normal end of data, so the count is compared
  // with the announced length.
  if (haveLength && total != announced) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: download cut short, %lu of %lu bytes", total, announced);
    return false;
  }
  return true;
}

// Shares reading only: while the handle is open, nobody else can open the file for writing or
// deletion. The open fails if a writer still has the file, so FetchAssistToolFrom must have
// returned first. The caller closes the handle.
HANDLE LockToolFile(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    Log(BR_LOG_MODULE, L"VerifyTool: open [%s] failed %lu", path.c_str(), GetLastError());
  return h;
}

bool VerifyToolFile(const std::wstring& path, HANDLE file, const std::wstring& publisher) {
  WINTRUST_FILE_INFO fileInfo = {};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path.c_str();
  // Verify through the caller's handle, which keeps the file from being replaced.
  fileInfo.hFile = file;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_SAFER_FLAG;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // Declared after data and fileInfo, so it is destroyed first, while both still exist for the
  // closing call.
  TrustState state(&data);
  if (result != ERROR_SUCCESS) {
    Log(BR_LOG_MODULE, L"VerifyTool: [%s] signature not valid 0x%08X", path.c_str(),
        static_cast<unsigned>(result));
    return false;
  }
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
  CRYPT_PROVIDER_SGNR* signer =
      provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* signerCert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (!signerCert || !signerCert->pCert || signer->csCertChain == 0) {
    Log(BR_LOG_MODULE, L"VerifyTool: [%s] has no signer certificate", path.c_str());
    return false;
  }
  // Index 0 above is the signing certificate, and the highest index is the far end: with signer,
  // intermediate and root, csCertChain is 3 and the last index 2. A count of 0 was refused because
  // subtracting 1 would wrap.
  CRYPT_PROVIDER_CERT* last = WTHelperGetProvCertFromChain(signer, signer->csCertChain - 1);
  if (!EndsInTrustedRoot(signer, last)) {
    Log(BR_LOG_MODULE, L"VerifyTool: [%s] chain does not end in a trusted root (status %08lX)",
        path.c_str(), signer->pChainContext ? signer->pChainContext->TrustStatus.dwErrorStatus : 0ul);
    return false;
  }
  wchar_t name[400] = {};
  CertGetNameStringW(signerCert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 400);
  std::wstring signerName = name;
  // A case-insensitive substring match: publisher "abc" accepts the signer "ABC Ltd". An empty
  // publisher is refused first, since an empty string is found in every name.
  if (publisher.empty() || Lower(signerName).find(Lower(publisher)) == std::wstring::npos) {
    Log(BR_LOG_MODULE, L"VerifyTool: [%s] signed by [%s], not by [%s]", path.c_str(),
        signerName.c_str(), publisher.c_str());
    return false;
  }
  return true;
}

// The handle closes on return, so the answer holds for the file as it was during the call. To
// start a file under the lock it was checked with, use RunAssistTool.
bool VerifyTool(const std::wstring& path) {
  br::ScopedFileHandle file(LockToolFile(path));
  return file && VerifyToolFile(path, file.get(), BR_PUBLISHER_NAME_W);
}

// Blocks until the tool exits, so it needs a thread that can wait. True means the tool was
// started; its exit code is not read.
bool RunAssistTool(const std::wstring& path, uint32_t uin, const std::wstring& hash,
                   const std::wstring& publisher) {
  // CreateProcess looks for a relative name in the program's folder before the
  // current one, so check and start the same absolute path.
  wchar_t full[MAX_PATH + 1] = {};
  DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH + 1, full, nullptr);
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed, so a value above MAX_PATH means full was not filled.
  if (n == 0 || n > MAX_PATH) {
    Log(BR_LOG_MODULE, L"DownloadAssitTools: bad path [%s] %lu", path.c_str(), GetLastError());
    return false;
  }
  // Held without write or delete sharing from the check until the process has started.
  br::ScopedFileHandle lock(LockToolFile(full));
  if (!lock || !VerifyToolFile(full, lock.get(), publisher)) {
    Log(BR_LOG_MODULE, L"DownloadAssitTools: nuvohelper is not trusted");
    return false;
  }
  wchar_t uinText[16];
  _snwprintf(uinText, 16, L"%lu", static_cast<unsigned long>(uin));
  // The quotes keep a path with spaces together as the program name. hash is appended bare, so a
  // space inside it would split it into two arguments.
  std::wstring cmd = L"\"" + std::wstring(full) + L"\" " + uinText + L" " + hash;
  br::ScopedKernelHandle process = StartShownProgram(cmd);
  if (!process) {
    Log(BR_LOG_MODULE, L"DownloadAssitTools: launch nuvohelper failed %lu", GetLastError());
    return false;
  }
  lock.reset();
  // The tool is the user's to work with; it ends when the user is done.
  WaitForSingleObject(process.get(), INFINITE);
  Log(BR_LOG_MODULE, L"DownloadAssistTools: launch nuvohelper successfully.");
  return true;
}
