#include "protocol/assist_tool.h"

#include <shlobj.h>
#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/scoped_handle.h"
#include "deployment_config.h"
#include "encoding/payload_codec.h"
#include "logging/log.h"
#include "protocol/http_transport.h"
#include "protocol/program_launch.h"
#include "protocol/request_deadline.h"

namespace {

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

// The subject holds exactly one common name and it is the publisher's, byte for byte:
// no look-alike ("Not Velmora Ltd", "Velmorax"), no second name, no NUL cut.
bool SignedByName(PCCERT_CONTEXT cert, const std::wstring& publisher, std::wstring* found) {
  CERT_NAME_INFO* name = nullptr;
  DWORD size = 0;
  const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, subject.pbData, subject.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &name, &size)) {
    *found = L"(undecodable subject)";
    return false;
  }
  int commonNames = 0;
  for (DWORD i = 0; i < name->cRDN; ++i) {
    const CERT_RDN& rdn = name->rgRDN[i];
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[j];
      if (strcmp(attr.pszObjId, szOID_COMMON_NAME) != 0) continue;
      ++commonNames;
      // The whole value, so a NUL inside it cannot cut it short; Wine counts the
      // terminator in the value's length, Windows does not.
      found->assign(reinterpret_cast<const wchar_t*>(attr.Value.pbData),
                    attr.Value.cbData / sizeof(wchar_t));
      if (!found->empty() && found->back() == L'\0') found->pop_back();
    }
  }
  LocalFree(name);
  return commonNames == 1 && !publisher.empty() && *found == publisher;
}

// Revocation of the signer and its issuers (the root has nobody above it to revoke it):
// the chain is built again with revocation checks, whose data comes from each
// certificate's CRL distribution points, at most kRevocationFetchMs per fetch.
// A certificate found revoked refuses the file; one whose revocation cannot be learnt
// (no distribution point, server unreachable) is logged and let through.
constexpr DWORD kRevocationFetchMs = 15000;
bool SignerRevoked(PCCERT_CONTEXT cert, HCERTSTORE signatureStore, const std::wstring& path) {
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof(para);
  para.dwUrlRetrievalTimeout = kRevocationFetchMs;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, signatureStore, &para,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &chain)) {
    Log(BR_LOG_MODULE, L"VerifyTool: [%s] revocation check failed %lu", path.c_str(), GetLastError());
    return true;
  }
  DWORD status = chain->TrustStatus.dwErrorStatus;
  CertFreeCertificateChain(chain);
  if (status & CERT_TRUST_IS_REVOKED) {
    Log(BR_LOG_MODULE, L"VerifyTool: [%s] signer or its chain is revoked", path.c_str());
    return true;
  }
  if (status & (CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION)) {
    Log(BR_LOG_MODULE, L"VerifyTool: [%s] revocation unknown (status %08lX), no revocation data",
        path.c_str(), status);
  }
  return false;
}

// What one download step leaves behind; owned by the step, which may outlive the caller
// when the deadline gives up on it.
struct Download {
  br::ScopedFileHandle file;
  std::string url;
  uint32_t maxBytes = 0;
  bool ok = false;
};

// Sends the request and copies the body into the file; every failure logs its line.
// Returns silently once the deadline has taken the handle away.
void DownloadBody(const RequestDeadline::Handle& request, Download* d) {
  HINTERNET h = request();
  if (!h) return;
  if (!HttpSendRequestA(h, nullptr, 0, nullptr, 0)) {
    DWORD error = GetLastError();
    Log(BR_LOG_MODULE, L"FetchAssistTool: request %S failed %lu%s", d->url.c_str(), error,
        NetErrorReason(error));
    return;
  }
  DWORD announced = 0, announcedSize = sizeof(announced);
  bool haveLength = (h = request()) &&
                    HttpQueryInfoA(h, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER,
                                   &announced, &announcedSize, nullptr) != FALSE;
  if (haveLength && announced > d->maxBytes) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: tool of %lu bytes is over the limit %lu", announced,
        d->maxBytes);
    return;
  }
  uint32_t total = 0;
  char buf[1023];
  for (;;) {
    // A read waits until its buffer is full, which a trickling server can stretch
    // without end; asking for what has arrived keeps every call short.
    DWORD available = 0;
    if (!(h = request())) return;
    if (!InternetQueryDataAvailable(h, &available, 0, 0)) {
      Log(BR_LOG_MODULE, L"FetchAssistTool: read failed %lu after %lu bytes", GetLastError(), total);
      return;
    }
    if (available == 0) break;
    DWORD got = 0;
    if (!(h = request())) return;
    if (!InternetReadFile(h, buf, available < sizeof(buf) ? available : sizeof(buf), &got)) {
      Log(BR_LOG_MODULE, L"FetchAssistTool: read failed %lu after %lu bytes", GetLastError(), total);
      return;
    }
    if (got == 0) break;
    if (got > sizeof(buf) || got > d->maxBytes - total) {
      Log(BR_LOG_MODULE, L"FetchAssistTool: download over the limit %lu", d->maxBytes);
      return;
    }
    DWORD written = 0;
    if (!WriteFile(d->file.get(), buf, got, &written, nullptr) || written != got) {
      Log(BR_LOG_MODULE, L"FetchAssistTool: write failed %lu", GetLastError());
      return;
    }
    total += got;
  }
  if (total == 0) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: empty download");
    return;
  }
  if (haveLength && total != announced) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: download cut short, %lu of %lu bytes", total, announced);
    return;
  }
  d->ok = true;
}

}  // namespace

std::string AssistToolUrlFor(const std::string& host) {
  static const char kHttps[] = "https://";
  if (host.compare(0, sizeof(kHttps) - 1, kHttps) == 0) return host + kAssistToolUrlPath;
  std::string url = "http://" + host;
  if (host.find(':') == std::string::npos) url += ":" + std::to_string(kAssistToolDefaultPort);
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

bool FetchAssistToolFrom(HINTERNET internet, const std::string& url, const std::wstring& path,
                         uint32_t maxBytes, DWORD totalMs) {
  URL_COMPONENTSA parts = {};
  parts.dwStructSize = sizeof(parts);
  char host[256] = {}, object[1024] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = sizeof(host);
  parts.lpszUrlPath = object;
  parts.dwUrlPathLength = sizeof(object);
  if (!InternetCrackUrlA(url.c_str(), 0, 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: bad url %S", url.c_str());
    return false;
  }
  auto download = std::make_shared<Download>();
  download->url = url;
  download->maxBytes = maxBytes;
  download->file.reset(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!download->file) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: create [%s] failed %lu", path.c_str(), GetLastError());
    return false;
  }
  // A connection and request of our own rather than InternetOpenUrl: only a request
  // handle takes time-outs without changing them for the shared internet handle.
  br::ScopedInternetHandle connect(InternetConnectA(internet, host, parts.nPort, nullptr, nullptr,
                                                    INTERNET_SERVICE_HTTP, 0, 0));
  if (!connect) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: connect %S failed %lu", url.c_str(), GetLastError());
    return false;
  }
  const char* accept[] = {"*/*", nullptr};
  // Over TLS WinINet checks the server's certificate fully; no check is switched off.
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES |
                (parts.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0);
  HINTERNET request = HttpOpenRequestA(connect.get(), "GET", object, "HTTP/1.1", nullptr, accept,
                                       flags, 0);
  if (!request) {
    Log(BR_LOG_MODULE, L"FetchAssistTool: open %S failed %lu", url.c_str(), GetLastError());
    return false;
  }
  DWORD timeout = kAssistToolNetTimeoutMs < totalMs ? kAssistToolNetTimeoutMs : totalMs;
  for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                       INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    InternetSetOptionA(request, option, &timeout, sizeof(timeout));
  }
  // WinINet's time-outs bound each call only where it honours them; the deadline bounds
  // the whole download whatever the server does.
  RequestDeadline deadline(connect.release(), request, totalMs);
  if (!deadline.Run(L"FetchAssistTool", [download](const RequestDeadline::Handle& h) {
        DownloadBody(h, download.get());
      }))
    return false;
  return download->ok;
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

Publisher DeployedPublisher() { return {BR_PUBLISHER_NAME_W, BR_PUBLISHER_KEY_PIN_A}; }

std::string KeyPinOf(PCCERT_CONTEXT cert) {
  const CERT_PUBLIC_KEY_INFO& key = cert->pCertInfo->SubjectPublicKeyInfo;
  BYTE* der = nullptr;
  DWORD derSize = 0;
  if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &key, CRYPT_ENCODE_ALLOC_FLAG,
                           nullptr, &der, &derSize))
    return std::string();
  BYTE digest[32];
  DWORD digestSize = sizeof(digest);
  BOOL hashed = CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, der, derSize, digest,
                                      &digestSize);
  LocalFree(der);
  if (!hashed || digestSize != sizeof(digest)) return std::string();
  return Base64Encode(digest, digestSize);
}

bool VerifyToolFile(const std::wstring& path, HANDLE file, const Publisher& publisher) {
  WINTRUST_FILE_INFO fileInfo = {};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path.c_str();
  // Verify through the caller's handle, which keeps the file from being replaced.
  fileInfo.hFile = file;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is checked below, where a signer whose revocation cannot be learnt is
  // let through instead of failing the whole verification.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_SAFER_FLAG;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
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
  CRYPT_PROVIDER_CERT* last = WTHelperGetProvCertFromChain(signer, signer->csCertChain - 1);
  if (!EndsInTrustedRoot(signer, last)) {
    Log(BR_LOG_MODULE, L"VerifyTool: [%s] chain does not end in a trusted root (status %08lX)",
        path.c_str(), signer->pChainContext ? signer->pChainContext->TrustStatus.dwErrorStatus : 0ul);
    return false;
  }
  std::wstring signerName;
  if (!SignedByName(signerCert->pCert, publisher.name, &signerName)) {
    Log(BR_LOG_MODULE, L"VerifyTool: [%s] signed by [%s], not by [%s]", path.c_str(),
        signerName.c_str(), publisher.name.c_str());
    return false;
  }
  if (!publisher.keyPin.empty()) {
    std::string pin = KeyPinOf(signerCert->pCert);
    if (pin != publisher.keyPin) {
      Log(BR_LOG_MODULE, L"VerifyTool: [%s] signer key %S is not the pinned key %S", path.c_str(),
          pin.c_str(), publisher.keyPin.c_str());
      return false;
    }
  }
  HCERTSTORE signatureStore = provider->chStores > 0 ? provider->pahStores[0] : nullptr;
  return !SignerRevoked(signerCert->pCert, signatureStore, path);
}

bool VerifyTool(const std::wstring& path) {
  br::ScopedFileHandle file(LockToolFile(path));
  return file && VerifyToolFile(path, file.get(), DeployedPublisher());
}

bool RunAssistTool(const std::wstring& path, uint32_t uin, const std::wstring& hash,
                   const Publisher& publisher) {
  // CreateProcess looks for a relative name in the program's folder before the
  // current one, so check and start the same absolute path.
  wchar_t full[MAX_PATH + 1] = {};
  DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH + 1, full, nullptr);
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
