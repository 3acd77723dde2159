// Test helper driven from the Linux side: applies one of the payload encodings to
// every "*.in" file of a folder and writes the result beside it as "*.out", so a
// script can compare whole batches with independent implementations.
//
//   codec_tool <mode> <folder>
//   modes: urlb64enc, urlb64dec, urlenc, urldec, encrypt, decrypt, rc4:<hex key>, w2u, w2u:<max bytes>
//   (w2u reads UTF-16LE bytes and writes WideToUtf8 of them)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "base/scoped_handle.h"
#include "encoding/payload_codec.h"
#include "encoding/text_convert.h"
#include "support/test_util.h"

namespace {


std::string FromHex(const std::wstring& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(wcstoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

bool Apply(const std::wstring& mode, const std::string& in, std::string* out) {
  if (mode == L"urlb64enc") {
    *out = UrlEncodeBase64(in.data(), in.size());
  } else if (mode == L"urlb64dec") {
    *out = UrlDecodeBase64(in.data(), in.size());
  } else if (mode == L"urlenc") {
    *out = UrlEncode(in.data(), in.size());
  } else if (mode == L"urldec") {
    *out = UrlDecode(in.data(), in.size());
  } else if (mode == L"encrypt") {
    *out = EncryptPayload(in);
  } else if (mode == L"decrypt") {
    *out = DecryptPayload(in);
  } else if (mode.compare(0, 4, L"rc4:") == 0) {
    std::string key = FromHex(mode.substr(4));
    *out = in;
    Rc4 cipher(key.data(), key.size());
    if (!out->empty()) cipher.Process(out->data(), &(*out)[0], out->size());
  } else if (mode == L"w2u" || mode.compare(0, 4, L"w2u:") == 0) {
    size_t limit = mode.size() > 4 ? wcstoul(mode.c_str() + 4, nullptr, 10) : 0x7FFFFFFF;
    std::wstring wide(in.size() / 2, L'\0');
    if (!wide.empty()) memcpy(&wide[0], in.data(), wide.size() * 2);
    *out = WideToUtf8(wide, limit);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fwprintf(stderr, L"usage: codec_tool <mode> <folder>\n");
    return 2;
  }
  std::wstring mode = argv[1];
  std::wstring dir = argv[2];
  if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  WIN32_FIND_DATAW fd;
  br::ScopedFindHandle find(FindFirstFileW((dir + L"*.in").c_str(), &fd));
  if (!find) {
    fwprintf(stderr, L"no input files in %ls\n", dir.c_str());
    return 3;
  }
  int count = 0;
  do {
    std::wstring name = fd.cFileName;
    std::string in, out;
    if (!br_test::ReadFileBytes(dir + name, &in)) {
      fwprintf(stderr, L"cannot read %ls\n", name.c_str());
      return 4;
    }
    if (!Apply(mode, in, &out)) {
      fwprintf(stderr, L"unknown mode %ls\n", mode.c_str());
      return 2;
    }
    if (!br_test::WriteFileBytes(dir + name.substr(0, name.size() - 3) + L".out", out)) {
      fwprintf(stderr, L"cannot write output for %ls\n", name.c_str());
      return 4;
    }
    ++count;
  } while (FindNextFileW(find.get(), &fd));
  wprintf(L"%d\n", count);
  return 0;
}
