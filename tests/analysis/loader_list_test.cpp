// The bounded walk of a loader list over crafted memory, and over this process's own.
#include "analysis/loader_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A made-up address space of loader entries: 72-byte prefixes and their names.
class Image {
 public:
  // The walk counts as closed when a link leads back to this address, so the last entry of a list
  // that closes must link here.
  static constexpr uint32_t kHead = 0x1000;
  // An entry at `address` linking to `next`, for the module at `base` named `name`.
  void Entry(uint32_t address, uint32_t next, uint32_t base, const std::wstring& name) {
    // The 72 bytes start as zero, and only five fields are set: link, base, size, name length and
    // name pointer. A field the tests don't set reads as 0.
    std::vector<uint8_t> e(72, 0);
    Put(&e, 0x00, next);
    Put(&e, 0x18, base);
    Put(&e, 0x20, 0x5000);
    // Names lie 0x800 above their entry, so entries 0x1000 apart don't collide: the entry at
    // 0x2000 ends before 0x2048 and its name starts at 0x2800.
    const uint32_t text = address + 0x800;
    // The length counts bytes without the terminator: "a.exe" gives 5 * 2 = 10, while the stored
    // block holds 12.
    const uint16_t length = static_cast<uint16_t>(name.size() * 2);
    std::memcpy(&e[0x24], &length, 2);
    Put(&e, 0x28, text);
    bytes_[address] = e;
    std::vector<uint8_t> chars(name.size() * 2 + 2, 0);
    std::memcpy(chars.data(), name.c_str(), name.size() * 2);
    bytes_[text] = chars;
  }
  // Only 8 bytes exist at the head, so a read of a whole 72-byte entry there fails.
  void Head(uint32_t first) {
    std::vector<uint8_t> h(8, 0);
    Put(&h, 0, first);
    bytes_[kHead] = h;
  }
  // The returned function holds a pointer to this Image, which must outlive it.
  br::ReadMemoryFunc Reader() const {
    return [this](HANDLE, LPCVOID address, LPVOID buffer, SIZE_T size, SIZE_T* read) -> BOOL {
      const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
      if (read) *read = 0;
      for (const auto& kv : bytes_) {
        // A read must lie wholly inside one block, and there are no partial reads. Four bytes at
        // 0x2046 end at 0x204A, past the entry's end at 0x2048, so they fail with a count of 0.
        if (at >= kv.first && at + size <= kv.first + kv.second.size()) {
          std::memcpy(buffer, kv.second.data() + (at - kv.first), size);
          if (read) *read = size;
          return TRUE;
        }
      }
      return FALSE;
    };
  }

 private:
  static void Put(std::vector<uint8_t>* v, size_t at, uint32_t value) { std::memcpy(v->data() + at, &value, 4); }
  std::map<uint32_t, std::vector<uint8_t>> bytes_;
};

TEST(WalkLoaderList, AListThatClosesGivesItsModules) {
  Image image;
  image.Head(0x2000);
  image.Entry(0x2000, 0x3000, 0x400000, L"C:\\app\\host.exe");
  image.Entry(0x3000, Image::kHead, 0x7C800000, L"C:\\windows\\system32\\kernel32.dll");
  const br::LoaderList list = br::WalkLoaderList(nullptr, Image::kHead, image.Reader());
  EXPECT_EQ(list.state, br::LoaderListState::kCloses);
  // The head itself isn't listed, so two entries give two modules. The assertion stops the test
  // before modules[1] is indexed.
  ASSERT_EQ(list.modules.size(), 2u);
  EXPECT_EQ(list.modules[1].path, L"C:\\windows\\system32\\kernel32.dll");
  ASSERT_NE(list.Find(0x400000), nullptr);
  EXPECT_EQ(list.Find(0x400000)->path, L"C:\\app\\host.exe");
  // 0x500000 is neither module's base and lies beyond 0x400000 + 0x5000, the end of the first one.
  EXPECT_EQ(list.Find(0x500000), nullptr);
}

TEST(WalkLoaderList, ListsThatNeverReachTheHead) {
  {  // an entry linked to itself
    Image image;
    image.Head(0x2000);
    image.Entry(0x2000, 0x2000, 0x400000, L"a.exe");
    const br::LoaderList list = br::WalkLoaderList(nullptr, Image::kHead, image.Reader());
    EXPECT_EQ(list.state, br::LoaderListState::kEndless);
    // The module is listed once, and it is kept although the list has no end.
    EXPECT_EQ(list.modules.size(), 1u);
  }
  {  // a ring that misses the head
    Image image;
    image.Head(0x2000);
    image.Entry(0x2000, 0x3000, 0x400000, L"a.exe");
    image.Entry(0x3000, 0x4000, 0x500000, L"b.dll");
    // The third entry links to the second, so the walk never sees 0x2000 again. Watching only for
    // a return to the first entry would miss this ring.
    image.Entry(0x4000, 0x3000, 0x600000, L"c.dll");
    EXPECT_EQ(br::WalkLoaderList(nullptr, Image::kHead, image.Reader()).state, br::LoaderListState::kEndless);
  }
  {  // longer than the bound, all different
    Image image;
    image.Head(0x10000);
    for (uint32_t i = 0; i < 20; ++i) image.Entry(0x10000 + i * 0x1000, 0x10000 + (i + 1) * 0x1000, i << 16, L"m");
    // This is entry 21, and it closes the list. With a bound of 10 the walk gives up earlier and
    // reports kEndless; a bound of exactly 21 is enough to reach the head.
    image.Entry(0x10000 + 20 * 0x1000, Image::kHead, 0, L"last");
    EXPECT_EQ(br::WalkLoaderList(nullptr, Image::kHead, image.Reader(), 10).state, br::LoaderListState::kEndless);
    EXPECT_EQ(br::WalkLoaderList(nullptr, Image::kHead, image.Reader(), 21).state, br::LoaderListState::kCloses);
  }
}

TEST(WalkLoaderList, ALinkIntoUnreadableMemoryEndsTheWalk) {
  Image image;
  image.Head(0x2000);
  // No block holds 0xFFFF0000, so the reader returns FALSE there. The module read before the bad
  // link must stay in the result.
  image.Entry(0x2000, 0xFFFF0000, 0x400000, L"a.exe");
  const br::LoaderList list = br::WalkLoaderList(nullptr, Image::kHead, image.Reader());
  EXPECT_EQ(list.state, br::LoaderListState::kUnreadable);
  EXPECT_EQ(list.modules.size(), 1u);
  EXPECT_EQ(br::WalkLoaderList(nullptr, 0, image.Reader()).state, br::LoaderListState::kUnreadable);
}

TEST(ReadLoaderList, ThisProcessHoldsItsExecutableAndNtdll) {
  // The read function is empty here, so the test supplies no reader of its own.
  const br::LoaderList list = br::ReadLoaderList(GetCurrentProcess(), br::ReadMemoryFunc());
  EXPECT_EQ(list.state, br::LoaderListState::kCloses);
  const br::LoaderModule* exe =
      list.Find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))));
  ASSERT_NE(exe, nullptr);
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_EQ(exe->path, path);
  EXPECT_NE(list.Find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetModuleHandleW(L"ntdll.dll")))), nullptr);
}

}  // namespace
