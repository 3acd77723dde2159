// The module table: link stamps and versions of real and crafted files, and the walk
// over loader lists laid out in this process's memory, damaged ones included.
#include "analysis/module_list.h"

#include <gtest/gtest.h>
#include <winternl.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

TEST(FormatLinkStamp, ConvertsUnsignedSecondsAsUtc) {
  struct Case {
    uint32_t seconds;
    const wchar_t* text;
  };
  const Case cases[] = {
      {0, L",1970-01-01 00:00:00 GMT"},
      {0x518753A9, L",2013-05-06 06:54:33 GMT"},
      {0x7FFFFFFF, L",2038-01-19 03:14:07 GMT"},
      {0x80000000, L",2038-01-19 03:14:08 GMT"},  // beyond a signed 32-bit time
      {0xFFFFFFFF, L",2106-02-07 06:28:15 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(br::FormatLinkStamp(c.seconds), c.text) << c.seconds;
}

// A file of `size` bytes whose DOS header points at `peOffset`, with `stamp` where the
// image's file header keeps it.
std::string ImageHeaders(uint32_t peOffset, uint32_t stamp, size_t size) {
  std::string bytes(size, '\0');
  std::memcpy(&bytes[60], &peOffset, 4);
  if (peOffset + 12 <= size) std::memcpy(&bytes[peOffset + 8], &stamp, 4);
  return bytes;
}

TEST(GetFileVersionAndStamp, ReadsOnlyWhatTheFileHolds) {
  const std::wstring dir = br_test::MakeTempSubdir(L"stamps");
  struct Case {
    const char* what;
    std::string bytes;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"headers without version resource", ImageHeaders(0x80, 0x80000000, 0x80 + 248),
       L",2038-01-19 03:14:08 GMT"},
      {"nt headers cut short", ImageHeaders(0x80, 0x518753A9, 0x80 + 247), L""},
      {"header offset past the end", ImageHeaders(0x7FFFFFF0, 1, 400), L""},
      {"shorter than a DOS header", std::string(63, 'M'), L""},
      {"empty file", std::string(), L""},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::wstring path = dir + L"f" + std::to_wstring(i++) + L".bin";
    ASSERT_TRUE(br_test::WriteFileBytes(path, c.bytes));
    EXPECT_EQ(br::GetFileVersionAndStamp(path.c_str()), c.text) << c.what;
    EXPECT_EQ(br::GetFileSize64(path.c_str()), c.bytes.size()) << c.what;
  }
  EXPECT_EQ(br::GetFileVersionAndStamp((dir + L"missing.dll").c_str()), L"");
  EXPECT_EQ(br::GetFileVersionAndStamp(L""), L"");
  EXPECT_EQ(br::GetFileVersionAndStamp(nullptr), L"");
  EXPECT_EQ(br::GetFileSize64((dir + L"missing.dll").c_str()), 0u);
  EXPECT_EQ(br::GetFileSize64(nullptr), 0u);
}

TEST(GetFileVersionAndStamp, SystemModuleHasVersionAndStamp) {
  wchar_t path[MAX_PATH];
  ASSERT_TRUE(::GetModuleFileNameW(::GetModuleHandleW(L"kernel32.dll"), path, MAX_PATH));
  const std::wstring text = br::GetFileVersionAndStamp(path);
  unsigned v[4], y, mo, d, h, mi, s;
  EXPECT_EQ(swscanf(text.c_str(), L"%u.%u.%u.%u,%4u-%2u-%2u %2u:%2u:%2u GMT", &v[0], &v[1], &v[2],
                    &v[3], &y, &mo, &d, &h, &mi, &s),
            10)
      << text;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(::GetModuleHandleW(L"kernel32.dll"));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      reinterpret_cast<const uint8_t*>(dos) + dos->e_lfanew);
  EXPECT_NE(text.find(br::FormatLinkStamp(nt->FileHeader.TimeDateStamp)), std::wstring::npos);
}

// ---- Loader lists -----------------------------------------------------------------

// Loader entries and their name buffers in this process's memory; addresses stay put.
class LoaderImage {
 public:
  struct Entry {
    uint8_t bytes[72] = {};
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes)); }
    void Set32(size_t offset, uint32_t v) { std::memcpy(bytes + offset, &v, 4); }
    void Set16(size_t offset, uint16_t v) { std::memcpy(bytes + offset, &v, 2); }
  };

  Entry* Add(uint32_t base, uint32_t size, const std::wstring& fullName) {
    entries_.emplace_back(new Entry);
    Entry* e = entries_.back().get();
    names_.push_back(fullName);
    const std::wstring& stored = names_.back();
    const wchar_t* baseName = std::wcsrchr(stored.c_str(), L'\\');
    baseName = baseName ? baseName + 1 : stored.c_str();
    e->Set32(0x18, base);
    e->Set32(0x20, size);
    e->Set16(0x24, static_cast<uint16_t>(stored.size() * 2));
    e->Set32(0x28, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stored.c_str())));
    e->Set16(0x2C, static_cast<uint16_t>(std::wcslen(baseName) * 2));
    e->Set32(0x30, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(baseName)));
    return e;
  }
  // head -> entries... -> head, the way the loader keeps it.
  uint32_t Ring(Entry* head, const std::vector<Entry*>& list) {
    Entry* previous = head;
    for (Entry* e : list) {
      previous->Set32(0, e->address());
      previous = e;
    }
    previous->Set32(0, head->address());
    return list.empty() ? head->address() : list.front()->address();
  }

 private:
  std::deque<std::unique_ptr<Entry>> entries_;
  std::deque<std::wstring> names_;
};

// The table of the list whose head entry is at `head`, walked with its bound.
std::wstring List(uint32_t head) {
  return br::FormatModuleList(br::WalkLoaderList(::GetCurrentProcess(), head, br::ReadMemoryFunc()));
}
std::wstring List(LoaderImage::Entry* head) { return List(head->address()); }

size_t CountLines(const std::wstring& text) {
  size_t n = 0;
  for (size_t at = text.find(L"\r\n"); at != std::wstring::npos; at = text.find(L"\r\n", at + 2)) ++n;
  return n;
}

class ModuleListWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = br_test::MakeTempSubdir(L"modules");
    path = dir + L"mod.dll";
    ASSERT_TRUE(br_test::WriteFileBytes(path, ImageHeaders(0x80, 0x518753A9, 1000)));
  }
  std::wstring dir, path;
  LoaderImage image;
};

TEST_F(ModuleListWalk, OneLinePerEntryUntilTheListHead) {
  LoaderImage::Entry* head = image.Add(0, 0, L"");
  LoaderImage::Entry* a = image.Add(0x00400000, 0xB8000, path);
  LoaderImage::Entry* b = image.Add(0x6A200000, 0xC5000, dir + L"missing.dll");
  image.Ring(head, {a, b});
  EXPECT_EQ(List(head), L"[00400000,0B8000] " + path + L" [,2013-05-06 06:54:33 GMT] [1000]\r\n" +
                             L"[6A200000,0C5000] " + dir + L"missing.dll [] [0]\r\n");
  EXPECT_EQ(List(0u), L"");
}

TEST_F(ModuleListWalk, DamagedListsEndAndSkipBadEntries) {
  LoaderImage::Entry* head = image.Add(0, 0, L"");
  LoaderImage::Entry* a = image.Add(0x10000000, 0x1000, path);
  LoaderImage::Entry* b = image.Add(0x20000000, 0x1000, path);
  LoaderImage::Entry* c = image.Add(0x30000000, 0x1000, path);

  // A loop that never comes back to the first entry: each entry once.
  image.Ring(head, {a, b, c});
  c->Set32(0, b->address());
  EXPECT_EQ(CountLines(List(head)), 3u);

  // A wild forward link ends the walk after the entries before it.
  c->Set32(0, 0x00001234);
  EXPECT_EQ(CountLines(List(head)), 3u);

  // An unreadable name buffer: that entry gives no line, the walk goes on.
  image.Ring(head, {a, b, c});
  b->Set32(0x28, 0x00000010);
  const std::wstring list = List(head);
  EXPECT_EQ(CountLines(list), 2u) << br_test::Narrow(list);
  EXPECT_EQ(list.find(L"[20000000,"), std::wstring::npos);
  EXPECT_NE(list.find(L"[30000000,"), std::wstring::npos);

  // A name whose stated length runs past its terminator is cut at the terminator.
  LoaderImage::Entry* d = image.Add(0x40000000, 0x1000, path + std::wstring(1, L'\0') + L"tail");
  d->Set16(0x24, static_cast<uint16_t>((path.size() + 5) * 2));
  image.Ring(head, {d});
  EXPECT_EQ(List(head).find(L"[40000000,001000] " + path + L" [,"), 0u);
}

// True when this system lets ReadProcessMemory read pages marked PAGE_NOACCESS (Wine
// reads through the host kernel, which ignores the Windows protection).
bool ReadsProtectedPages() {
  uint8_t* page = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_NOACCESS));
  uint32_t value = 0;
  SIZE_T got = 0;
  const bool read = ::ReadProcessMemory(::GetCurrentProcess(), page, &value, 4, &got) && got == 4;
  ::VirtualFree(page, 0, MEM_RELEASE);
  return read;
}

TEST_F(ModuleListWalk, HugeNameLengthRunningIntoUnreadableMemoryGivesNoLine) {
  if (ReadsProtectedPages()) GTEST_SKIP() << "ReadProcessMemory reads PAGE_NOACCESS pages here (Wine)";
  LoaderImage::Entry* head = image.Add(0, 0, L"");
  LoaderImage::Entry* a = image.Add(0x10000000, 0x1000, path);
  LoaderImage::Entry* b = image.Add(0x20000000, 0x1000, path);
  // The name sits at the end of a readable page; the next one is not readable.
  uint8_t* region = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 0x2000, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(region, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(::VirtualProtect(region + 0x1000, 0x1000, PAGE_NOACCESS, &old));
  std::memcpy(region + 0x1000 - 12, L"a.dll", 12);
  image.Ring(head, {a, b});
  a->Set32(0x30, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(region + 0x1000 - 12)));
  a->Set16(0x2C, 0xFFFF);
  EXPECT_EQ(List(head).find(L"[20000000,"), 0u);
  a->Set16(0x2C, 10);  // the true length reads fine
  EXPECT_EQ(CountLines(List(head)), 2u);
  ::VirtualFree(region, 0, MEM_RELEASE);
}

TEST_F(ModuleListWalk, AnEndlessChainStopsAtTheBound) {
  // More distinct entries than any process has, never returning to the first one.
  std::vector<LoaderImage::Entry*> chain;
  for (size_t i = 0; i < br::kMaxLoaderEntries + 50; ++i) chain.push_back(image.Add(i, 1, L"x"));
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->Set32(0, chain[i + 1]->address());
  chain.back()->Set32(0, chain[1]->address());
  // chain[0] stands as the head, which the chain never reaches again.
  EXPECT_EQ(CountLines(List(chain[0])), br::kMaxLoaderEntries);
}

TEST(ModuleList, ThisProcessListsItsExecutableFirst) {
  // Our own PEB: loader data at +0x0C, its in-load-order list head at +0x0C.
  const uint8_t* peb = reinterpret_cast<const uint8_t*>(static_cast<TEB*>(br_test::CurrentTeb())->ProcessEnvironmentBlock);
  uint32_t loader;
  std::memcpy(&loader, peb + 0x0C, 4);
  const std::wstring list = List(loader + 0x0C);
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  wchar_t head[32];
  swprintf(head, 32, L"[%08X,", static_cast<unsigned>(reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr))));
  EXPECT_EQ(list.find(std::wstring(head)), 0u) << br_test::Narrow(list);
  EXPECT_NE(list.find(std::wstring(L"] ") + exe + L" [,"), std::wstring::npos);
  EXPECT_NE(list.find(L"kernel32.dll ["), std::wstring::npos);
  EXPECT_NE(list.find(L"] [" + std::to_wstring(br::GetFileSize64(exe)) + L"]\r\n"), std::wstring::npos);
}

}  // namespace
