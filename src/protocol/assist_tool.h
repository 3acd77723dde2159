// The assist tool: a separate program of the maker's that the reporter downloads over
// plain HTTP and starts only when its Authenticode signature is sound.
//
// A downloaded file is started only after it was opened without write or delete
// sharing and verified through that same open handle, and the handle is kept until
// the process has started, so the bytes checked are the bytes run.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <string>

constexpr wchar_t kAssistToolFileName[] = L"NuvoTroubleShoot.exe";
constexpr char kAssistToolUrlPath[] = "/site_media/NuvoTroubleShoot.exe";
// Port of the download server when the deployment's host carries none.
constexpr int kAssistToolDefaultPort = 8080;

// Limits of one download: a tool larger than this, or a download that takes longer in
// all, is abandoned (the partial file stays and is never started).
constexpr uint32_t kAssistToolMaxBytes = 32u * 1024 * 1024;
constexpr DWORD kAssistToolDownloadMs = 120000;
// WinINet's own time-outs for the connect, the request and each read.
constexpr DWORD kAssistToolNetTimeoutMs = 30000;

// "http://" + the deployment's assist host + (":8080" when it names no port) + the path.
std::string AssistToolUrl();
// Same for an explicit host[:port].
std::string AssistToolUrlFor(const std::string& hostPort);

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

// True when the file carries a valid Authenticode signature whose chain ends in a
// trusted root and whose signer's display name contains the publisher name
// (BR_PUBLISHER_NAME), letter case ignored.
bool VerifyTool(const std::wstring& path);
// Same over a handle the caller holds open (read access), with an explicit publisher.
bool VerifyToolFile(const std::wstring& path, HANDLE file, const std::wstring& publisher);

// Opens path for reading with read sharing only, so nobody can write, replace or
// delete it while the handle is held. INVALID_HANDLE_VALUE on failure.
HANDLE LockToolFile(const std::wstring& path);

// Locks path, verifies it against publisher and, when trusted, starts it with
// "\"path\" <uin> <hash>", waits for it and then lets the file go. True when the tool
// was started (and has ended). Logs "DownloadAssitTools: nuvohelper is not trusted"
// when the check fails.
bool RunAssistTool(const std::wstring& path, uint32_t uin, const std::wstring& hash,
                   const std::wstring& publisher);
