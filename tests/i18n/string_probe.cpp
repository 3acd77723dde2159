// Test helper: prints what GetString and GetLCID give in the folder it was copied to.
//
//   string_probe.exe <output file> [/lcid:N] [/threads:N] [/key:NAME]...
//
// /lcid sets the crash record's language. /threads makes N threads ask for strings at
// the same moment as the very first lookup and reports whether every one of them saw
// the same, final table. Output (UTF-8): "LCID=<n>", "THREADS=<same|differ>" when
// asked, then "<key>=<value>" for every default key and every /key, with CR and LF in
// values written as \r and \n.
#include <windows.h>

#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_handle.h"
#include "encoding/text_convert.h"
#include "i18n/string_table.h"

namespace {

std::wstring Escape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\n') {
      out += L"\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::wstring> Snapshot(const std::vector<std::wstring>& keys) {
  std::vector<std::wstring> values;
  for (const std::wstring& key : keys) values.push_back(GetString(key));
  return values;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 3;
  std::vector<std::wstring> keys = DefaultStringKeys();
  int threads = 0;
  for (int i = 2; i < argc; ++i) {
    if (wcsncmp(argv[i], L"/lcid:", 6) == 0) {
      SetRecordLcid(wcstoul(argv[i] + 6, nullptr, 10));
    } else if (wcsncmp(argv[i], L"/threads:", 9) == 0) {
      threads = _wtoi(argv[i] + 9);
    } else if (wcsncmp(argv[i], L"/key:", 5) == 0) {
      keys.push_back(argv[i] + 5);
    } else {
      return 3;
    }
  }

  std::wstring out;
  if (threads > 0) {
    // A manual-reset event releases all threads together, so they race for the
    // first lookup.
    br::ScopedKernelHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!go) return 4;
    std::vector<std::vector<std::wstring>> seen(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        if (WaitForSingleObject(go.get(), 30000) != WAIT_OBJECT_0) return;
        seen[t] = Snapshot(keys);
      });
    }
    Sleep(200);  // let every thread reach its wait
    SetEvent(go.get());
    for (std::thread& th : pool) th.join();
    std::vector<std::wstring> final_values = Snapshot(keys);
    bool same = true;
    for (const auto& values : seen) same = same && values == final_values;
    out += same ? L"THREADS=same\n" : L"THREADS=differ\n";
  }

  // Build the table first: its own language lookup comes first in the log.
  std::vector<std::wstring> values = Snapshot(keys);
  out = L"LCID=" + std::to_wstring(GetLCID()) + L"\n" + out;
  for (size_t i = 0; i < keys.size(); ++i) out += keys[i] + L"=" + Escape(values[i]) + L"\n";

  std::string bytes = WideToUtf8(out);
  br::ScopedFileHandle file(CreateFileW(
      argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return 5;
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    return 6;
  }
  return 0;
}
