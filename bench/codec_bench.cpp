// Throughput of the payload encodings: EncryptPayload and DecryptPayload on 64 KiB
// and 4 MiB messages, beside plain RC4, Base64 and URL-encoding passes over the same
// bytes measured in the same run. Prints MB/s (1 MB = 10^6 bytes of plain text) and
// how EncryptPayload's time compares with the sum of its three passes.
//
// Both payload calls write a log line, as in the reporter; the log file they fill is
// deleted at the end, so repeated runs leave nothing behind.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "encoding/payload_codec.h"
#include "encoding/text_convert.h"
#include "logging/log.h"
#include "logging/log_file_path.h"

#include "bench_timing.h"

namespace {

double MegabytesPerSecond(size_t bytes, const std::function<void()>& work) {
  return bench::MegabytesPerSecond(bytes, work, 0.5);
}

// Key=value text like a real message body: printable, no NUL bytes.
std::string MessageLike(size_t n) {
  std::mt19937 rng(1);
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789=&%._-";
  std::string s(n, 'a');
  for (char& c : s) c = alphabet[rng() % (sizeof(alphabet) - 1)];
  return s;
}

volatile size_t g_sink;

// Flushes the log and deletes this program's log files; the size they reached.
unsigned long long RemoveOwnLog() {
  br::FlushLog();
  const std::wstring path = br::DefaultLogFilePath();
  unsigned long long bytes = 0;
  for (const wchar_t* suffix : {L"", L".1", L".2"}) {
    const std::wstring file = path + suffix;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data))
      bytes += (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    DeleteFileW(file.c_str());
  }
  return bytes;
}

}  // namespace

int wmain() {
  wprintf(L"%-10ls %12ls %12ls %12ls %12ls %12ls %12ls %8ls\n", L"payload", L"Encrypt",
          L"Decrypt", L"RC4 only", L"Base64 only", L"URL only", L"3 passes", L"ratio");
  for (size_t size : {size_t(64) * 1024, size_t(4) * 1024 * 1024}) {
    std::string plain = MessageLike(size);
    std::string sent = EncryptPayload(plain);
    if (DecryptPayload(sent) != plain) {
      wprintf(L"round trip failed at %lu bytes\n", static_cast<unsigned long>(size));
      return 1;
    }
    std::string scratch(plain.size(), '\0');
    std::string base64 = Base64Encode(plain.data(), plain.size());
    double encrypt = MegabytesPerSecond(size, [&] { g_sink = EncryptPayload(plain).size(); });
    double decrypt = MegabytesPerSecond(size, [&] { g_sink = DecryptPayload(sent).size(); });
    double rc4 = MegabytesPerSecond(size, [&] {
      Rc4 cipher(PayloadCipherKey(), strlen(PayloadCipherKey()));
      cipher.Process(plain.data(), &scratch[0], plain.size());
      g_sink = static_cast<unsigned char>(scratch[size / 2]);
    });
    double b64 = MegabytesPerSecond(size, [&] { g_sink = Base64Encode(plain.data(), plain.size()).size(); });
    double url = MegabytesPerSecond(size, [&] { g_sink = UrlEncode(base64.data(), base64.size()).size(); });
    // Seconds per byte add up; the sum of the three passes as a rate.
    double passes = 1.0 / (1.0 / rc4 + 1.0 / b64 + 1.0 / url);
    wprintf(L"%-6lu KiB %7.1f MB/s %7.1f MB/s %7.1f MB/s %7.1f MB/s %7.1f MB/s %7.1f MB/s %7.2fx\n",
            static_cast<unsigned long>(size / 1024), encrypt, decrypt, rc4, b64, url, passes,
            passes / encrypt);
  }
  wprintf(L"log written and removed: %llu bytes\n", RemoveOwnLog());
  return 0;
}
