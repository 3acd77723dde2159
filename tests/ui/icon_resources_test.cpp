// The program's icons as linked: each icon group holds the pictures drawn for it.
//
// Icon pictures are numbered per resource compilation; two separately compiled
// resource files each start at 1, and the linker keeps only one picture per number,
// so a group could end up showing another group's pictures. Each entry of a group must
// therefore name a picture of exactly the size the entry announces, and no two groups
// may share a picture.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "resources/resource.h"

namespace {

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)
static_assert(sizeof(GroupIconEntry) == 14, "group icon entry layout");

using Size = std::pair<int, int>;

const BYTE* Resource(LPCWSTR type, UINT id, DWORD* size) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceExW(self, type, MAKEINTRESOURCEW(id),
                                MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED));
  if (!found) return nullptr;
  *size = SizeofResource(self, found);
  return static_cast<const BYTE*>(LockResource(LoadResource(self, found)));
}

// Width and height of one icon picture: a PNG's header, or a DIB of twice the height
// (colour and mask).
Size PictureSize(const BYTE* data, DWORD size) {
  static const BYTE kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 24 && std::memcmp(data, kPng, 8) == 0) {
    auto be32 = [&](int at) {
      return (data[at] << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    };
    return {be32(16), be32(20)};
  }
  if (size < sizeof(BITMAPINFOHEADER)) return {-1, -1};
  BITMAPINFOHEADER header;
  std::memcpy(&header, data, sizeof(header));
  return {header.biWidth, header.biHeight / 2};
}

TEST(IconResources, EveryGroupShowsItsOwnPicturesOfTheAnnouncedSizes) {
  struct Group {
    UINT id;
    std::vector<Size> sizes;
  };
  const Group groups[] = {
      {IDI_BR_APP, {{16, 16}, {20, 20}, {24, 24}, {32, 32}, {48, 48}}},
      {IDI_BR_REPORT, {{35, 38}}},
      {IDI_BR_ARROW_RIGHT, {{16, 16}}},
      {IDI_BR_ARROW_DOWN, {{16, 16}}},
      {IDI_BR_MESSAGE, {{48, 48}}},
  };
  std::set<WORD> pictures;
  for (const Group& group : groups) {
    SCOPED_TRACE(group.id);
    DWORD size = 0;
    const BYTE* dir = Resource(RT_GROUP_ICON, group.id, &size);
    ASSERT_NE(dir, nullptr);
    ASSERT_GE(size, 6u);
    WORD count = 0;
    std::memcpy(&count, dir + 4, sizeof(count));
    ASSERT_EQ(size, 6u + count * sizeof(GroupIconEntry));
    std::vector<Size> announced;
    for (WORD i = 0; i < count; ++i) {
      GroupIconEntry entry;
      std::memcpy(&entry, dir + 6 + i * sizeof(entry), sizeof(entry));
      const Size sized = {entry.width ? entry.width : 256, entry.height ? entry.height : 256};
      announced.push_back(sized);
      EXPECT_TRUE(pictures.insert(entry.id).second) << "picture " << entry.id << " shared";
      DWORD bytes = 0;
      const BYTE* picture = Resource(RT_ICON, entry.id, &bytes);
      ASSERT_NE(picture, nullptr) << "picture " << entry.id;
      EXPECT_EQ(bytes, entry.bytes) << "picture " << entry.id;
      EXPECT_EQ(PictureSize(picture, bytes), sized) << "picture " << entry.id;
    }
    EXPECT_EQ(announced, group.sizes);
  }
}

}  // namespace
