// The assist tool: a separate program of the maker's that the reporter downloads (over
// HTTPS when the deployment's assist host says so) and starts only when its Authenticode
// signature is sound and its signer is exactly the configured publisher.
//
// A downloaded file is started only after it was opened without write or delete
// sharing and verified through that same open handle, and the handle is kept until
// the process has started, so the bytes checked are the bytes run.
#pragma once

#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>

#include <cstdint>
#include <string>

constexpr wchar_t kAssistToolFileName[] = L"NuvoTroubleShoot.exe";
constexpr char kAssistToolUrlPath[] = "/site_media/NuvoTroubleShoot.exe";
// Port of the download server when the deployment's host carries none.
constexpr int kAssistToolDefaultPort = 8080;

// Limits of one download: a tool larger than this, or a download that takes longer in
// all (a hard limit, whatever WinINet's own time-outs do), is abandoned (the partial
// file stays and is never started).
constexpr uint32_t kAssistToolMaxBytes = 32u * 1024 * 1024;
constexpr DWORD kAssistToolDownloadMs = 120000;
// WinINet's own time-outs for the connect, the request and each read.
constexpr DWORD kAssistToolNetTimeoutMs = 30000;

// The deployment's assist host as a URL of the tool: "host[:port]" gives
// "http://host:port" (":8080" when it names no port), "https://host[:port]" stays as it
// is (the scheme's port 443 when it names none); then the path.
std::string AssistToolUrl();
// Same for an explicit host setting.
std::string AssistToolUrlFor(const std::string& host);

// The user's roaming application-data folder + "Velmora\Nuvo\Misc\NuvoTroubleShoot\"
// (created when missing, only the last level), or empty when that fails.
std::wstring AssistToolDir();

// Downloads url on the internet handle into path (FetchAssistTool's work). False with
// a log line when the server cannot be reached, a read fails or times out, the body
// is empty, larger than maxBytes, shorter than its announced length or takes longer
// than totalMs in all. A partly written file stays on disk and is never started.
bool FetchAssistToolFrom(HINTERNET internet, const std::string& url, const std::wstring& path,
                         uint32_t maxBytes = kAssistToolMaxBytes,
                         DWORD totalMs = kAssistToolDownloadMs);

// Who the tool must be signed by: the signer certificate's subject holds exactly one
// common name, equal to `name` (letter case included); and, when `keyPin` is not
// empty, the Base64 of the SHA-256 of the certificate's subject public key info (DER)
// equals it.
struct Publisher {
  std::wstring name;
  std::string keyPin;
};
// BR_PUBLISHER_NAME and BR_PUBLISHER_KEY_PIN.
Publisher DeployedPublisher();

// The key pin of a certificate as Publisher::keyPin spells it; empty on failure.
std::string KeyPinOf(PCCERT_CONTEXT cert);

// True when the file carries a valid Authenticode signature whose chain ends in a
// trusted root, whose signer is the publisher, and no certificate of whose chain (the
// root aside) is revoked. Revocation counts where its data can be had (the
// certificates' CRL distribution points); a chain whose revocation cannot be learnt is
// logged and accepted, as a browser does.
bool VerifyTool(const std::wstring& path);
// Same over a handle the caller holds open (read access), with an explicit publisher.
bool VerifyToolFile(const std::wstring& path, HANDLE file, const Publisher& publisher);

// Opens path for reading with read sharing only, so nobody can write, replace or
// delete it while the handle is held. INVALID_HANDLE_VALUE on failure.
HANDLE LockToolFile(const std::wstring& path);

// Locks path, verifies it against publisher and, when trusted, starts it with
// "\"path\" <uin> <hash>", waits for it and then lets the file go. True when the tool
// was started (and has ended). Logs "DownloadAssitTools: nuvohelper is not trusted"
// when the check fails.
bool RunAssistTool(const std::wstring& path, uint32_t uin, const std::wstring& hash,
                   const Publisher& publisher);
