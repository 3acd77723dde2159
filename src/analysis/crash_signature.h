// The crash signature (version, crash location and the modules and offsets of the
// top of the call stack), its MD5 as the crash hash, the CrashInfo token the server
// messages carry, and the MD5 of a file's contents.
//
// All pure except GetModuleHashStr (reads a file) and MakeCrashInfoToken's caller
// supplying the clock. Safe from any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/md5.h"

namespace br {

// "appver=%lu&eip=%x&code=%x&" with the low 16 bits of EIP, followed by the
// signature elements, the whole lower-cased by the runtime's multibyte rules.
std::string BuildCrashSignature(uint32_t appVersion, uint32_t eip, uint32_t exceptionCode,
                                const std::string& signatureElements);

// MD5 of the signature's bytes (no terminator).
Md5Digest CrashDigest(const std::string& signature);

// 32 upper-case hex digits, high nibble first.
std::wstring DigestToHex(const Md5Digest& digest);

// The 24 bytes behind the CrashInfo token: the digest, then "%08X" of `unixTime`
// with bit 0 replaced by `stampBit`.
std::string CrashInfoBytes(const Md5Digest& digest, uint32_t unixTime, bool stampBit);

// CrashInfoBytes, Base64 and URL-encoded (32 characters before URL-encoding).
std::string MakeCrashInfoToken(const Md5Digest& digest, uint32_t unixTime, bool stampBit);

// MD5 of the file's contents as 32 upper-case hex digits. A file that cannot be
// opened is logged and gives the digest of no bytes.
std::wstring GetModuleHashStr(const std::wstring& path);
// The digest text of what is left to read of an open file (`path` names it in the
// log line of a failed read, after which the digest covers what was read).
std::wstring HashOpenFile(HANDLE file, const std::wstring& path);

}  // namespace br
