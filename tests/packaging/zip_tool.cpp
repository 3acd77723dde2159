// Test helper driven from the Linux side: builds an archive with ZipWriter from a
// manifest and writes it, so independent readers can check it.
//
//   zip_tool [--internal] <manifest> <out.zip>
//   manifest: UTF-8 lines "file<TAB>path<TAB>name" (AddFileEntry) or
//             "text<TAB>content<TAB>name" (AddMemoryEntry, content may be empty)
// Writes "<out.zip>.results": one line per manifest line, 1 or 0 for the answer.
// Exit code 0 when the archive was written, 5 when FinishArchive answered false.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/internal_mode.h"
#include "packaging/zip_writer.h"
#include "encoding/text_convert.h"
#include "support/test_util.h"

namespace {


std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string::npos; start = pos + 1) {
    parts.push_back(s.substr(start, pos - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int arg = 1;
  if (arg < argc && std::wstring(argv[arg]) == L"--internal") {
    SetInternalMode(true);
    ++arg;
  }
  if (argc - arg != 2) {
    fwprintf(stderr, L"usage: zip_tool [--internal] <manifest> <out.zip>\n");
    return 2;
  }
  std::wstring manifestPath = argv[arg], outPath = argv[arg + 1];
  std::string manifest;
  if (!br_test::ReadFileBytes(manifestPath, &manifest)) {
    fwprintf(stderr, L"cannot read %ls\n", manifestPath.c_str());
    return 3;
  }
  ZipWriter writer;
  std::string results;
  for (const std::string& line : Split(manifest, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> f = Split(line, '\t');
    if (f.size() != 3) {
      fwprintf(stderr, L"bad manifest line\n");
      return 2;
    }
    bool ok;
    if (f[0] == "file") {
      ok = writer.AddFileEntry(Utf8ToWide(f[1]), f[2]);
    } else if (f[0] == "text") {
      ok = writer.AddMemoryEntry(f[2], f[1].data(), f[1].size());
    } else {
      fwprintf(stderr, L"bad manifest kind\n");
      return 2;
    }
    results += ok ? "1\n" : "0\n";
  }
  if (!br_test::WriteFileBytes(outPath + L".results", results)) return 4;
  std::string zip;
  if (!writer.FinishArchive(&zip)) return 5;
  return br_test::WriteFileBytes(outPath, zip) ? 0 : 4;
}
