// crash_record_fixture.exe <out file>: lays out crafted crash records in its own
// memory, each ending right before an unreadable (PAGE_NOACCESS) page, writes
// "name=hex address" lines to <out file> (complete once it exists) and then waits
// until it is ended, at most two minutes.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/record_layout.h"
#include "core/crash_record_fixture.h"
#include "support/test_util.h"

namespace {

constexpr uint32_t kPage = 4096;
std::string g_out;

void Publish(const std::string& name, const void* address) {
  char line[160];
  std::snprintf(line, sizeof(line), "%s=%08lX\n", name.c_str(),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  g_out += line;
}

// `size` bytes that end right before a PAGE_NOACCESS page; the bytes in front are
// readable up to the start of the region. Returns where the bytes start.
uint8_t* PlaceBeforeGuard(const void* bytes, size_t size) {
  const size_t pages = (size + kPage - 1) / kPage + 1;
  uint8_t* base = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, pages * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!base) return nullptr;
  DWORD old = 0;
  VirtualProtect(base + (pages - 1) * kPage, kPage, PAGE_NOACCESS, &old);
  uint8_t* start = base + (pages - 1) * kPage - size;
  std::memcpy(start, bytes, size);
  return start;
}

std::vector<uint8_t> Text(const std::wstring& text, bool terminated) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.c_str());
  return std::vector<uint8_t>(p, p + (text.size() + (terminated ? 1 : 0)) * 2);
}

br_host::RecordSettings GoodSettings() {
  br_host::RecordSettings s;
  s.appName = L"FixtureApp";
  s.appCallName = L"Fixture \x5E94\x7528";
  s.restartPath = L"C:\\Fixture\\fixture.exe";
  s.restartCmdLine = L"-restart";
  s.exePath = L"C:\\Fixture\\fixture.exe";
  s.logDllPath = L"C:\\Fixture\\log.dll";
  s.getLogInfoOff = 0x1234;
  s.flags = 5;
  s.uin = 77;
  s.lcid = 1033;
  s.verMajor = 65535;
  s.verMinor = 99;
  s.verBuild = 4294967295u;
  return s;
}

std::vector<uint8_t> Good() {
  std::vector<uint8_t> image = br_host::LayoutBugInfo(GoodSettings());
  br_host::AsBugInfo(image)->dwLogRunId = crash_fixture::kLogRunId;
  return image;
}

void PublishRecord(const std::string& name, std::vector<uint8_t> image, uint32_t extended = 0) {
  br_host::AsBugInfo(image)->pExtendedInfo = extended;
  Publish(name, PlaceBeforeGuard(image.data(), image.size()));
}

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void LayOutRecords() {
  PublishRecord("good", Good());

  // Size limits.
  std::vector<uint8_t> big = Good();
  big.resize(0xFFFFF, 0);
  br_host::AsBugInfo(big)->dwSize = 0xFFFFF;
  PublishRecord("size_fffff", big);
  big.resize(0x100000, 0);
  br_host::AsBugInfo(big)->dwSize = 0x100000;
  PublishRecord("size_100000", big);
  std::vector<uint8_t> fixed(br::kBugInfoFixedSize, 0);
  br::BugInfoBlock* f = br_host::AsBugInfo(fixed);
  f->dwSize = br::kBugInfoFixedSize;
  // The reserved bytes at 1522 are zero: every string is empty.
  f->offAppName = f->offAppCallName = f->offRestartPath = f->offRestartCmdLine = f->offExePath =
      1522;
  PublishRecord("size_1528", fixed);
  std::vector<uint8_t> small(fixed.begin(), fixed.end() - 1);
  br_host::AsBugInfo(small)->dwSize = br::kBugInfoFixedSize - 1;
  br_host::AsBugInfo(small)->offAppName = 0;
  br_host::AsBugInfo(small)->offAppCallName = 0;
  br_host::AsBugInfo(small)->offRestartPath = 0;
  br_host::AsBugInfo(small)->offRestartCmdLine = 0;
  br_host::AsBugInfo(small)->offExePath = 0;
  PublishRecord("size_1527", small);
  std::vector<uint8_t> zero(fixed);
  br_host::AsBugInfo(zero)->dwSize = 0;
  PublishRecord("size_0", zero);

  // Offsets at and beyond the end: each of the five fields on its own.
  for (int field = 0; field < 5; ++field) {
    std::vector<uint8_t> image = Good();
    uint32_t* offsets = &br_host::AsBugInfo(image)->offAppName;
    const uint32_t size = br_host::AsBugInfo(image)->dwSize;
    offsets[field] = size;
    PublishRecord("offset_eq_size_" + std::to_string(field), image);
    offsets[field] = 0xFFFFFFFF;
    PublishRecord("offset_max_" + std::to_string(field), image);
  }
  // The last byte as a string: odd offset, no terminator inside the record.
  std::vector<uint8_t> last = Good();
  last.back() = 'A';
  br_host::AsBugInfo(last)->offAppName = br_host::AsBugInfo(last)->dwSize - 1;
  PublishRecord("offset_size_minus_1", last);
  // The last string runs to the end of the record without its terminator.
  std::vector<uint8_t> open = Good();
  open.resize(open.size() - 2);
  br_host::AsBugInfo(open)->dwSize = static_cast<uint32_t>(open.size());
  PublishRecord("unterminated_exe_path", open);
  // Log library path that fills its 260 characters.
  std::vector<uint8_t> dll = Good();
  for (wchar_t& c : br_host::AsBugInfo(dll)->szLogDllPath) c = L'D';
  PublishRecord("full_log_dll_path", dll);

  // Records at the edge of readable memory.
  std::vector<uint8_t> longer = Good();
  const uint32_t readable = static_cast<uint32_t>(longer.size());
  br_host::AsBugInfo(longer)->dwSize = readable + 4;
  PublishRecord("runs_into_guard", longer);
  const uint8_t halfSize[2] = {0x00, 0x10};
  uint8_t* half = PlaceBeforeGuard(halfSize, 2);
  Publish("size_half_readable", half);
  Publish("guard_probe", half + 2);  // the unreadable page itself

  // Tables of restart command lines and executable paths.
  int i = 0;
  for (const auto& c : crash_fixture::kCmdLineCases) {
    br_host::RecordSettings s = GoodSettings();
    s.restartCmdLine = c.cmdLine;
    std::vector<uint8_t> image = br_host::LayoutBugInfo(s);
    br_host::AsBugInfo(image)->dwLogRunId = crash_fixture::kLogRunId;
    PublishRecord("cmdline_" + std::to_string(i++), image);
  }
  i = 0;
  for (const auto& c : crash_fixture::kExePathCases) {
    br_host::RecordSettings s = GoodSettings();
    s.exePath = c.exePath;
    PublishRecord("exepath_" + std::to_string(i++), br_host::LayoutBugInfo(s));
  }

  // Extended-info texts.
  const std::wstring word = L"xyz\x4E2D";
  auto fill = [](size_t chars) {
    std::wstring t;
    for (size_t k = 0; k < chars; ++k) t += static_cast<wchar_t>(L'a' + k % 26);
    return t;
  };
  PublishRecord("text_short", Good(), Addr(PlaceBeforeGuard(Text(word, true).data(), 10)));
  // Ends at a page end, its zero at the start of the next (readable) page.
  {
    uint8_t* two = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 3 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(two + 2 * kPage, kPage, PAGE_NOACCESS, &old);
    std::wstring t = fill(100);
    std::memcpy(two + kPage - t.size() * 2, t.data(), t.size() * 2);
    std::memset(two + kPage, 0, 2);
    std::memset(two + kPage + 2, 'Q', 64);  // must not be taken
    PublishRecord("text_zero_on_next_page", Good(), Addr(two + kPage - t.size() * 2));
  }
  // Ends at a page end with no zero, next page unreadable: cut at the page end.
  {
    std::wstring t = fill(100);
    PublishRecord("text_cut_at_guard", Good(), Addr(PlaceBeforeGuard(t.data(), t.size() * 2)));
  }
  // Starts on an odd address and crosses pages, whole.
  {
    std::wstring t = fill(3000);
    std::vector<uint8_t> bytes = Text(t, true);
    bytes.insert(bytes.begin(), 0x7F);  // the odd byte before the text
    uint8_t* at = PlaceBeforeGuard(bytes.data(), bytes.size());
    PublishRecord("text_odd_multi_page", Good(), Addr(at + 1));
  }
  // Longer than the 1 MiB limit, without a zero.
  {
    std::wstring t = fill(0x100000 / 2 + 5000);
    PublishRecord("text_over_limit", Good(), Addr(PlaceBeforeGuard(t.data(), t.size() * 2)));
  }
  PublishRecord("text_wild", Good(), 0x00000100);

  // Extension records.
  std::vector<uint8_t> ext = br_host::LayoutExtInfo(11, 22, L"three \x4E09");
  Publish("ext_good", PlaceBeforeGuard(ext.data(), ext.size()));
  std::vector<uint8_t> ext4095(4095, 'E');
  reinterpret_cast<br::ExtInfoBlock*>(ext4095.data())->dwSize = 4095;
  reinterpret_cast<br::ExtInfoBlock*>(ext4095.data())->Ext1 = 1;
  reinterpret_cast<br::ExtInfoBlock*>(ext4095.data())->Ext2 = 2;
  Publish("ext_4095", PlaceBeforeGuard(ext4095.data(), ext4095.size()));
  std::vector<uint8_t> ext4096(4096, 'E');
  reinterpret_cast<br::ExtInfoBlock*>(ext4096.data())->dwSize = 4096;
  Publish("ext_4096", PlaceBeforeGuard(ext4096.data(), ext4096.size()));
  const uint32_t ext8[2] = {8, 99};
  Publish("ext_8", PlaceBeforeGuard(ext8, sizeof(ext8)));
  std::vector<uint8_t> extLong(ext);
  reinterpret_cast<br::ExtInfoBlock*>(extLong.data())->dwSize = static_cast<uint32_t>(ext.size() + 2);
  Publish("ext_runs_into_guard", PlaceBeforeGuard(extLong.data(), extLong.size()));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 1;
  LayOutRecords();
  const std::wstring out = argv[1];
  const std::wstring part = out + L".part";
  HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, g_out.data(), static_cast<DWORD>(g_out.size()), &written, nullptr);
  CloseHandle(file);
  if (!MoveFileW(part.c_str(), out.c_str())) return 1;
  br_test::WaitWhileParentRuns(120000);
  return 0;
}
