// Shared by the follow-up tests: this run's own log lines and the recorder helper
// that stands in for the programs the follow-up actions start.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "support/own_log.h"
#include "support/test_util.h"

namespace follow_up_test {

using br_test::OwnLogMessages;

// Counts log lines of this process; Since() gives the ones written after construction.
class LogMark {
 public:
  LogMark() : before_(OwnLogMessages().size()) {}
  std::vector<std::wstring> Since() const { return br_test::LogMessagesSince(before_); }
  // The new lines, for failure messages.
  std::string Text() const {
    std::string text;
    for (const std::wstring& line : Since()) text += br_test::Narrow(line) + "\n";
    return text;
  }
  bool Logged(const std::wstring& part) const {
    for (const std::wstring& line : Since())
      if (line.find(part) != std::wstring::npos) return true;
    return false;
  }

 private:
  size_t before_;
};

// Points the recorder (inherited environment) at a fresh record file.
class Recording {
 public:
  explicit Recording(const std::wstring& name)
      : path_(br_test::ProcessTempDir() + name + L".record.txt") {
    DeleteFileW(path_.c_str());
    SetEnvironmentVariableW(L"BR_RECORD_FILE", path_.c_str());
  }
  ~Recording() { SetEnvironmentVariableW(L"BR_RECORD_FILE", nullptr); }
  // The command lines recorded so far, one per start.
  std::vector<std::wstring> Lines() const {
    std::string bytes;
    std::vector<std::wstring> out;
    if (!br_test::ReadFileBytes(path_, &bytes)) return out;
    size_t start = 0;
    for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(br_test::Widen(bytes.substr(start, nl - start)));
    return out;
  }
  // Waits up to maxMs for the first line (for programs the shell starts on its own).
  std::vector<std::wstring> WaitForLines(DWORD maxMs) const {
    for (DWORD waited = 0; waited < maxMs; waited += 50) {
      std::vector<std::wstring> lines = Lines();
      if (!lines.empty()) return lines;
      Sleep(50);
    }
    return Lines();
  }

 private:
  std::wstring path_;
};

// The test root certificate (DER) in, or out of, the current user's "Root" store of
// this prefix. The registry store writes on close, so it is closed at once.
inline HCERTSTORE OpenUserRoot() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}
inline bool AddTestRoot(const std::string& der) {
  HCERTSTORE store = OpenUserRoot();
  if (!store) return false;
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE*>(der.data()),
                                             static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  return CertCloseStore(store, 0) && ok;
}
inline bool RemoveTestRoot(const std::string& der) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  HCERTSTORE store = OpenUserRoot();
  bool ok = cert && store;
  if (ok) {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found) ok = CertDeleteCertificateFromStore(found) != FALSE;  // frees `found`
  }
  if (store) ok = CertCloseStore(store, 0) && ok;
  if (cert) CertFreeCertificateContext(cert);
  return ok;
}

inline std::wstring RecorderPath() { return br_test::BinDir() + L"follow_up_recorder.exe"; }

}  // namespace follow_up_test
