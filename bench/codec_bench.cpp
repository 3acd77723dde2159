// Throughput of the payload encodings: EncryptPayload and DecryptPayload on 64 KiB
// and 4 MiB messages, beside a plain RC4 pass and a plain Base64 pass over the same
// bytes measured in the same run. Prints MB/s (1 MB = 10^6 bytes of plain text).
#include <windows.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "encoding/payload_codec.h"
#include "encoding/text_convert.h"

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

}  // namespace

int wmain() {
  wprintf(L"%-10ls %12ls %12ls %12ls %12ls\n", L"payload", L"Encrypt", L"Decrypt", L"RC4 only", L"Base64 only");
  for (size_t size : {size_t(64) * 1024, size_t(4) * 1024 * 1024}) {
    std::string plain = MessageLike(size);
    std::string sent = EncryptPayload(plain);
    if (DecryptPayload(sent) != plain) {
      wprintf(L"round trip failed at %lu bytes\n", static_cast<unsigned long>(size));
      return 1;
    }
    std::string scratch(plain.size(), '\0');
    double encrypt = MegabytesPerSecond(size, [&] { g_sink = EncryptPayload(plain).size(); });
    double decrypt = MegabytesPerSecond(size, [&] { g_sink = DecryptPayload(sent).size(); });
    double rc4 = MegabytesPerSecond(size, [&] {
      Rc4 cipher(PayloadCipherKey(), strlen(PayloadCipherKey()));
      cipher.Process(plain.data(), &scratch[0], plain.size());
      g_sink = static_cast<unsigned char>(scratch[size / 2]);
    });
    double base64 = MegabytesPerSecond(size, [&] { g_sink = Base64Encode(plain.data(), plain.size()).size(); });
    // Both payload calls convert their whole text for the log line; its share:
    double logText = MegabytesPerSecond(size, [&] { g_sink = AnsiToWide(sent).size(); });
    double urlOnly = MegabytesPerSecond(size, [&] {
      std::string b64 = Base64Encode(plain.data(), plain.size());
      g_sink = UrlEncode(b64.data(), b64.size()).size();
    });
    wprintf(L"%-6lu KiB %9.1f MB/s %7.1f MB/s %7.1f MB/s %7.1f MB/s   (log text %.1f MB/s, Base64+URL %.1f MB/s)\n",
            static_cast<unsigned long>(size / 1024), encrypt, decrypt, rc4, base64, logText, urlOnly);
  }
  return 0;
}
