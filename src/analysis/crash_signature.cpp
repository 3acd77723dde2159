/*
 * Builds the text that identifies a crash, hashes it and packs the digest with a time stamp into a
 * token. The signature text feeds the digest, and the digest feeds the token. File hashing is a
 * separate path that reads in blocks and shares only the conversion of a digest to hex.
 */
#include "analysis/crash_signature.h"

#include <windows.h>
#include <mbstring.h>

#include <cstdio>
#include <vector>

#include "analysis/disk_file.h"
#include "logging/log.h"
#include "encoding/payload_codec.h"
#include "encoding/text_convert.h"

namespace br {

std::string BuildCrashSignature(uint32_t appVersion, uint32_t eip, uint32_t exceptionCode,
                                const std::string& signatureElements) {
  char head[80];
  // The low half of EIP survives relocation, because Windows loads modules on 64 KB boundaries:
  // 0x00401A2B and 0x00731A2B both give eip=1a2b.
  _snprintf(head, sizeof(head) - 1, "AppVer=%lu&eip=%x&code=%x&",
            static_cast<unsigned long>(appVersion), static_cast<unsigned>(eip & 0xFFFF),
            static_cast<unsigned>(exceptionCode));
  // _snprintf writes no terminator when the text fills the count it was given.
  head[sizeof(head) - 1] = '\0';
  std::string signature = head;
  signature += signatureElements;
  // The runtime lower-cases in place and stops at a NUL; names never hold one.
  std::vector<unsigned char> bytes(signature.begin(), signature.end());
  bytes.push_back('\0');
  _mbslwr(bytes.data());
  return std::string(reinterpret_cast<const char*>(bytes.data()));
}

Md5Digest CrashDigest(const std::string& signature) {
  return ComputeMd5(signature.data(), signature.size());
}

std::wstring DigestToHex(const Md5Digest& digest) { return BytesToHex(digest.data()); }

std::string CrashInfoBytes(const Md5Digest& digest, uint32_t unixTime, bool stampBit) {
  // Only bit 0 changes, so the time moves by at most one second: 0x5F000001 with a false
  // `stampBit` becomes 5F000000.
  const uint32_t stamped = stampBit ? (unixTime | 1u) : (unixTime & ~1u);
  char time[16];
  _snprintf(time, sizeof(time) - 1, "%08X", static_cast<unsigned>(stamped));
  time[sizeof(time) - 1] = '\0';
  // The length is passed because raw digest bytes may include zeros.
  std::string bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  bytes.append(time, 8);
  return bytes;
}

std::string MakeCrashInfoToken(const Md5Digest& digest, uint32_t unixTime, bool stampBit) {
  // 24 bytes divide evenly by three, so the Base64 text needs no padding.
  const std::string bytes = CrashInfoBytes(digest, unixTime, stampBit);
  return UrlEncodeBase64(bytes.data(), bytes.size());
}

std::wstring HashOpenFile(HANDLE file, const std::wstring& path) {
  Md5 md5;
  std::vector<unsigned char> block(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) {
      Log(BR_LOG_MODULE, L"GetModuleHashStr read file [%s] fail errno[%lu]", path.c_str(),
          ::GetLastError());
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    md5.Update(block.data(), got);
  }
  return DigestToHex(md5.Final());
}

std::wstring GetModuleHashStr(const std::wstring& path) {
  // The path is the crashed process's: a pipe or a device there would block the read.
  ScopedFileHandle file = OpenDiskFile(path.c_str(), FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!file) {
    Log(BR_LOG_MODULE, L"GetModuleHashStr open file [%s] fail errno[%lu]", path.c_str(),
        ::GetLastError());
    // An empty file gives this same text.
    return DigestToHex(Md5().Final());
  }
  return HashOpenFile(file.get(), path);
}

}  // namespace br
